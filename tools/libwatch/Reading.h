#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/JS.h"
#include "tools/libwatch/Crop.h"
#include "tools/libwatch/Frame.h"
#include "tools/libwatch/ReadCache.h"

namespace marovek {

class Digits;
class TextRecognizer;

// A recognised row: its text, left edge, vertical centre (frame pixels) and icon class (1 blue
// icon, 0 amber icon, −1 undecided or not a crate row).
struct RowRecord {
  std::string text;
  int x = 0, y = 0, cls = -1;
  JS js() const;
};
JS rowsJS(const std::vector<RowRecord>& rows);

// Text recognition of crops and list areas ("rus+eng", accurate). Holds one recogniser, made
// on first use, and the readings already made: pixels read once are not recognised again. Use
// one Reading per queue.
class Reading {
 public:
  Reading();
  ~Reading();

  // Loads the recognisers now (their models take a while), so that the first reading does not
  // wait for it.
  void prepare() {
    (void)ocr();
    (void)digitOcr();
  }

  // The text of a band crop: the observations left to right joined by " · "; "" when nothing
  // is recognised.
  std::string vision(const Crop& crop);
  // The number of a cell of the number column: digits only, read by a recogniser that knows
  // no letters, and only as many digits as the cell has glyphs; "" when the cell holds no
  // single line of text or it does not read as a number.
  std::string digits(const Crop& crop);
  // The rows of an area of the frame: "c" the crate panel, "s" the number and title columns,
  // any other word the number column (read cell by cell, see numberRows).
  std::vector<RowRecord> rowsData(const std::string& area, const Frame& frame,
                                  std::pair<double, double> numberCol, double titleEnd);

  // The text without surrounding blanks and tabs when it is a row number of one to four
  // digits.
  static std::optional<std::string> number(const std::string& text);

  // The learned digit shapes, when the owner keeps them: the number column's cells they read
  // skip the recogniser, and each cell the recogniser reads as a number teaches them. What they
  // read is not kept with the recogniser's readings, which stay the check on them.
  Digits* templates = nullptr;

  // How many crops and areas were recognised rather than answered from earlier readings
  // (diagnosis).
  int readings() const { return readings_; }

 private:
  TextRecognizer* ocr();
  TextRecognizer* digitOcr();
  // The number column's cells, each read as a number (digits only); nothing when the column
  // does not split into cells. `shapes`: set to the templates' generation when they read a cell.
  std::optional<std::vector<RowRecord>> numberRows(const Frame& frame, int x0, int x1,
                                                   std::optional<uint64_t>& shapes);
  // Reads the cells (tight crops of one number each) in one recognition, stacked, and keeps
  // each one's digits under its key; "" for a cell that does not read as a number.
  void readNumbers(const std::vector<Crop>& cells, const std::vector<uint64_t>& keys);
  std::vector<RowRecord> recogniseRows(const std::string& area, const Frame& frame, double left,
                                       double right, int x0, int x1);
  std::unique_ptr<TextRecognizer> ocr_, digitOcr_;
  bool tried_ = false, triedDigits_ = false;
  int readings_ = 0;
  ReadCache<std::string> crops_{512};
  // An area's rows, and the templates' generation when they read some of them: once those
  // shapes are forgotten, the reading is no answer any more.
  struct AreaRows {
    std::vector<RowRecord> rows;
    std::optional<uint64_t> shapes;
  };
  // A list area read whole is one reading per highlight position and scroll offset: enough
  // of them are kept for a DJ scrolling a long crate panel up and down again (a few KB each).
  ReadCache<AreaRows> areas_{256};
};

}  // namespace marovek

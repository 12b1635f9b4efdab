#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace marovek {

// Text recognition of grey images. One recogniser is not thread-safe: make one per queue and use
// it only there.
//
//   auto ocr = TextRecognizer::open("rus+eng");
//   for (const auto& line : ocr->recognize(px, w, h, w)) use(line.text, line.box);
class TextRecognizer {
 public:
  // A rectangle normalised to the image: 0 to 1 both ways, origin at the bottom-left corner.
  struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    double midY() const { return y + height / 2; }
  };
  struct Word {
    std::string text;
    Box box;
  };
  // One observation: one line of text (no line end; its words joined by one blank), its box,
  // and its words with theirs.
  struct Line {
    std::string text;
    Box box;
    std::vector<Word> words;
  };

  ~TextRecognizer();
  TextRecognizer(const TextRecognizer&) = delete;
  TextRecognizer& operator=(const TextRecognizer&) = delete;

  // The engine's worker threads spin while they wait, which costs more than they save on the
  // small images read here and stalls a loaded machine. Their number is fixed when the process
  // starts, so a program that recognises text calls this first thing in main: it restarts the
  // program once with OMP_THREAD_LIMIT=1 unless that is set already.
  static void oneThread(char** argv);

  // languages: Tesseract's names joined by "+", e.g. "eng" or "rus+eng". Dictionaries are off
  // (names and numbers are not words). `only`, when not empty, holds the only characters the
  // recogniser may answer (a column of numbers: "0123456789", so no letter stands for a
  // digit). Null when the language data cannot be loaded.
  static std::unique_ptr<TextRecognizer> open(const std::string& languages,
                                              const std::string& only = "");

  // The lines of text in an 8-bit grey image, rows `stride` bytes apart, in reading order. An
  // image of light text on a dark ground is inverted first. `scale` > 1 enlarges the image by
  // pixel repetition before recognition (small screen text reads better larger); boxes stay
  // normalised to the image given.
  // Layout: Sparse finds text anywhere (columns of a list come out as separate lines); Line
  // takes the whole image for one line of text (a lone short number reads better that way).
  // Block takes the image for one block of lines, top to bottom (cells stacked by the caller).
  enum class Layout { Sparse, Line, Block };
  std::vector<Line> recognize(const uint8_t* gray, int width, int height, size_t stride,
                              int scale = 1, Layout layout = Layout::Sparse);

 private:
  TextRecognizer() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marovek

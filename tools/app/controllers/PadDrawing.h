// Pictures of the connected pad controllers: a 4 × 4 grid lit in the phone's pad colours,
// with labels telling which half does what in the device's role. Passive views: they hold no
// state and are rebuilt with fresh values whenever the status changes.
#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marovek::app {

using PadColor = std::optional<std::vector<int64_t>>;

// The shown colour of a pad: grey 0.14 unless its first three numbers add up to 7 or more.
QColor ledColor(const PadColor& color);
// Whether the pad glows: its numbers (the first three) add up to 7 or more.
bool padLit(const PadColor& color);
// Grey g (0–1) as an opaque colour.
QColor grey(double g);
// The system font at `size` with a weight.
QFont systemFont(double size, int weight = QFont::Normal);

class PadCell : public QWidget {
  Q_OBJECT

 public:
  PadCell(PadColor color, double size, QWidget* parent = nullptr);
  const PadColor& color() const { return color_; }
  // The glow behind the cell, painted by the grid that holds it: none when unlit.
  std::optional<QColor> glow() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PadColor color_;
};

class HalfLabel : public QWidget {
  Q_OBJECT

 public:
  HalfLabel(const QString& title, const QString& note, QWidget* parent = nullptr);
  QString title, note;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The device frame: the content inset by 16 on a dark rounded body with its shadow. The
// widget keeps room for the shadow around the body.
class DeviceBody : public QWidget {
  Q_OBJECT

 public:
  static constexpr int INSET = 16;
  static constexpr int SHADOW = 9;  // radius 6 plus 3 down
  explicit DeviceBody(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  // The body's own rectangle within the widget.
  QRect body() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* content_;
};

class PadDeviceDrawing : public QWidget {
  Q_OBJECT

 public:
  // The room kept around the grid's cells for their glow.
  static constexpr int GLOW = 4;

  PadDeviceDrawing(bool jp, std::string role, std::optional<std::vector<std::vector<int64_t>>> colors,
                   double pad = 50, double gap = 8, QWidget* parent = nullptr);

  const bool jp;
  const std::string role;
  const std::optional<std::vector<std::vector<int64_t>>> colors;
  const double pad, gap;

  // Cells by pad number (0 bottom left … 15 top right), the grid and the two half labels.
  std::vector<PadCell*> cells;
  QWidget* grid = nullptr;
  std::vector<HalfLabel*> labels;
  QWidget* jpSpace = nullptr;
};

}  // namespace marovek::app

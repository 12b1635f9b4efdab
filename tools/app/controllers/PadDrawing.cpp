/*
 * Draws a pad controller as nested widgets: a four by four grid of cells inside a framed, shadowed
 * body, with two half labels beside it. PadDeviceDrawing's constructor lays everything out once
 * from the pad size, gap, role and optional colours. A cell can paint only within its own square,
 * so the grid asks the cells for their glows and paints them itself; Qt draws children after their
 * parent, which puts the cells on top. The grey and font helpers and DeviceBody also serve the MPK
 * drawing.
 */
#include "tools/app/controllers/PadDrawing.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace marovek::app {

namespace {

// Three numbers added without overflow, whatever the phone sent.
__int128 sum3(const std::vector<int64_t>& c) {
  __int128 s = 0;
  // Entries past the third are ignored, and a shorter list adds up what it has.
  for (size_t i = 0; i < c.size() && i < 3; ++i) s += c[i];
  return s;
}

// A soft shadow: rings of falling opacity around the shape.
void paintShadow(QPainter& p, const QRectF& r, double corner, const QColor& color, double radius,
                 QPointF offset) {
  p.save();
  p.setPen(Qt::NoPen);
  // At least one step, so a radius below 1 can't lead to a division by zero.
  const int steps = std::max(1, static_cast<int>(radius));
  // The largest ring goes first and smaller, stronger ones are painted over it, so the shadow
  // deepens towards the shape. With radius 4 and opacity 0.5 the rings get 0.0625, 0.125, 0.1875
  // and 0.25.
  for (int i = steps; i >= 1; --i) {
    QColor c = color;
    c.setAlphaF(color.alphaF() / steps * (steps - i + 1) / 2.0);
    p.setBrush(c);
    double grow = i;
    p.drawRoundedRect(r.translated(offset).adjusted(-grow, -grow, grow, grow), corner + grow,
                      corner + grow);
  }
  p.restore();
}

// The grid of cells; paints the cells' glows behind them.
class PadGrid : public QWidget {
 public:
  using QWidget::QWidget;
  // Not owned through this list: the cells are child widgets of the grid, and PadDeviceDrawing
  // fills it.
  std::vector<PadCell*> cells;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (PadCell* cell : cells)
      if (auto g = cell->glow()) paintShadow(p, QRectF(cell->geometry()), 7, *g, 4, {0, 0});
  }
};

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(systemFont(9, QFont::Bold));
  l->setStyleSheet(
      "QLabel { color: rgba(255,255,255,191); background: rgb(69,69,69); padding: 4px 8px; "
      "border-radius: 8px; }");
  return l;
}

}  // namespace

QColor grey(double g) {
  // Clamped first, then rounded to the nearest step: 0.5 gives 128 and 0.14 gives 36.
  int v = static_cast<int>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
  return QColor(v, v, v);
}

QFont systemFont(double size, int weight) {
  QFont f("DejaVu Sans");
  // Sized in pixels, with fractions cut off, so the text keeps its proportion to the fixed pixel
  // layouts whatever the screen's DPI.
  f.setPixelSize(static_cast<int>(size));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QColor ledColor(const PadColor& color) {
  // The size is checked before part() indexes the list. A sum of up to 6 counts as off: {2,2,2}
  // gives the dark grey, {3,2,2} is drawn as it is, and {300,-5,10} becomes 255, 0, 10.
  if (!color || color->size() < 3 || sum3(*color) <= 6) return grey(0.14);
  // Drawn clamped: the phone's numbers arrive unchecked.
  auto part = [&](size_t i) { return static_cast<int>(std::clamp<int64_t>((*color)[i], 0, 255)); };
  return QColor(part(0), part(1), part(2));
}

// Must stay in step with the limit in ledColor(): a sum of 6 is dark, 7 is lit.
bool padLit(const PadColor& color) { return color && sum3(*color) >= 7; }

PadCell::PadCell(PadColor color, double size, QWidget* parent)
    : QWidget(parent), color_(std::move(color)) {
  // Cut to whole pixels the same way PadDeviceDrawing cuts the pad size, so cells and grid
  // positions agree.
  setFixedSize(static_cast<int>(size), static_cast<int>(size));
}

std::optional<QColor> PadCell::glow() const {
  if (!padLit(color_)) return std::nullopt;
  QColor c = ledColor(color_);
  c.setAlphaF(0.5);
  return c;
}

void PadCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in, the 1 px outline falls on whole pixels and isn't clipped at the widget's
  // edge.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor(255, 255, 255, 20), 1));
  p.setBrush(ledColor(color_));
  p.drawRoundedRect(r, 7, 7);
}

HalfLabel::HalfLabel(const QString& title_, const QString& note_, QWidget* parent)
    : QWidget(parent), title(title_), note(note_) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(13, 0, 0, 0);  // the bar (3) and the row's spacing (10)
  row->setSpacing(10);
  auto* col = new QVBoxLayout;
  col->setSpacing(3);
  auto* t = new QLabel(title, this);
  t->setObjectName("title");
  t->setTextFormat(Qt::PlainText);
  t->setFont(systemFont(15, QFont::ExtraBold));
  auto* n = new QLabel(note, this);
  n->setObjectName("note");
  n->setTextFormat(Qt::PlainText);
  n->setFont(systemFont(12));
  n->setForegroundRole(QPalette::PlaceholderText);
  col->addStretch();
  col->addWidget(t);
  col->addWidget(n);
  col->addStretch();
  row->addLayout(col);
  row->addStretch();
  row->addSpacing(4);
}

void HalfLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The bar stops 6 px short of both ends; the lower bound of 0 covers a widget less than 12 px
  // high.
  p.fillRect(QRectF(0, 6, 3, std::max(0, height() - 12)), QColor(255, 149, 0));
}

DeviceBody::DeviceBody(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  auto* l = new QVBoxLayout(this);
  // The 3 px taken from the top and added at the bottom match the upward shift in body(), so the
  // content sits INSET inside the frame on all sides. Change both together.
  l->setContentsMargins(SHADOW + INSET, SHADOW + INSET - 3, SHADOW + INSET, SHADOW + INSET + 3);
  l->addWidget(content);
}

QRect DeviceBody::body() const {
  return rect().adjusted(SHADOW, SHADOW - 3, -SHADOW, -SHADOW - 3);
}

void DeviceBody::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(body());
  // With 6 px rings moved down by 3, the shadow reaches 9 px below the body but only 3 above,
  // which is why body() sits higher than centre.
  paintShadow(p, r, 14, QColor(0, 0, 0, 89), 6, {0, 3});
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, grey(0.2));
  g.setColorAt(1, grey(0.11));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(r, 14, 14);
  p.setPen(QPen(QColor(255, 255, 255, 31), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

PadDeviceDrawing::PadDeviceDrawing(bool jp_, std::string role_,
                                   std::optional<std::vector<std::vector<int64_t>>> colors_,
                                   double pad_, double gap_, QWidget* parent)
    : QWidget(parent), jp(jp_), role(std::move(role_)), colors(std::move(colors_)), pad(pad_),
      gap(gap_) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);

  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  if (jp) {
    auto* captions = new QHBoxLayout;
    captions->setSpacing(8);
    captions->addStretch();
    for (const char* t : {"PLAY", "STOP \u00B7 SHIFT", "REC"}) captions->addWidget(caption(t, inner));
    captions->addStretch();
    col->addLayout(captions);
  }
  auto* g = new PadGrid(inner);
  grid = g;
  const int p = static_cast<int>(pad), s = static_cast<int>(gap);
  // Room around the cells for their glow.
  const int glow = PadDeviceDrawing::GLOW;
  // Four cells and three gaps each way, 6 px more in height for the split between the halves, and
  // glow room on both sides. Pads of 40 with gaps of 6 take 178 by 184 plus the glow.
  g->setFixedSize(4 * p + 3 * s + 2 * glow, 4 * p + 3 * s + 6 + 2 * glow);
  cells.resize(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      size_t i = static_cast<size_t>(r * 4 + c);
      PadColor color;
      // Without colours, or with a list that is too short, the cell gets no colour and is drawn
      // dark.
      if (colors && i < colors->size()) color = (*colors)[i];
      auto* cell = new PadCell(color, pad, g);
      // Rows from the top: 3, 2, then 6 points more, 1, 0.
      int fromTop = 3 - r;
      // Index 0 is the bottom left pad and 15 the top right. With pads of 40 and gaps of 6, row 1
      // is second from the bottom, so its y is 2 * 46 + 6 = 98 below the glow margin.
      cell->move(glow + c * (p + s), glow + fromTop * (p + s) + (fromTop >= 2 ? 6 : 0));
      cells[i] = cell;
      g->cells.push_back(cell);
    }
  col->addWidget(g, 0, Qt::AlignHCenter);
  // The glow's room is part of the frame's inset.
  col->setContentsMargins(-glow, -glow, -glow, -glow);
  auto* body = new DeviceBody(inner);
  row->addWidget(body, 0, Qt::AlignVCenter);

  auto* side = new QVBoxLayout;
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  if (jp) {
    jpSpace = new QWidget;
    // Moves the half labels down to make up for the row of captions above the pads.
    jpSpace->setFixedHeight(31);
    side->addWidget(jpSpace);
  }
  QString topTitle = "2nd MODE", topNote = "hold a mode, tap another";
  // A role other than "deck1" yields DECK 2 here, "screen" included, so the branch below only has
  // to replace the top title and the notes.
  QString bottomTitle = role == "deck1" ? "DECK 1" : "DECK 2", bottomNote = "the deck's mode";
  if (role == "screen") {
    topTitle = "DECK 1";
    topNote = bottomNote = "pads like the screen";
  }
  for (auto [t, n] : {std::pair{topTitle, topNote}, std::pair{bottomTitle, bottomNote}}) {
    auto* l = new HalfLabel(t, n);
    // Two pad rows, the gap between them and half of the 6 px split: 89 for pads of 40 and gaps of
    // 6.
    l->setFixedHeight(2 * p + s + 3);
    labels.push_back(l);
    side->addWidget(l);
  }
  row->addLayout(side);
  row->setAlignment(side, Qt::AlignVCenter);
  row->addStretch();
}

}  // namespace marovek::app

/*
 * Paints a fixed picture of a controller from small custom-drawn widgets with text labels laid
 * over or beside them. The constructor builds the whole tree once into one inner widget, which a
 * DeviceBody then frames. The round controls and pads only implement draw(), and their shared base
 * prepares the painter for them. The keyboard is the part that stretches: it works out its key
 * positions from its current width at each paint.
 */
#include "tools/app/controllers/MPKDrawing.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "tools/app/controllers/Glyphs.h"
#include "tools/app/controllers/PadDrawing.h"

namespace marovek::app {

namespace {

const QColor ORANGE(255, 149, 0), RED(255, 59, 48), GREEN(52, 199, 89), CYAN(50, 173, 230),
    PURPLE(175, 82, 222);

// Takes the colour by value, so the shared constants stay opaque; the opacity runs from 0 to 1.
QColor alpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

// Writes the opacity as an integer from 0 to 255, as Qt style sheets accept it: RED at 0.8 becomes
// rgba(255,59,48,204).
QString css(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QLabel* text(const QString& t, double size, int weight, const QColor& color,
             QWidget* parent = nullptr) {
  auto* l = new QLabel(t, parent);
  // Plain text stops QLabel from guessing that a string is rich text and reading markup in it.
  l->setTextFormat(Qt::PlainText);
  l->setFont(systemFont(size, weight));
  l->setStyleSheet("QLabel { color: " + css(color) + "; }");
  return l;
}

// A column laid out edge to edge in w.
QVBoxLayout* column(QWidget* w, int spacing) {
  auto* c = new QVBoxLayout(w);
  c->setContentsMargins(0, 0, 0, 0);
  c->setSpacing(spacing);
  return c;
}

// A fixed-size control on the device, painted antialiased and without outlines.
class Control : public QWidget {
 public:
  // The size is fixed so that draw() can work in literal pixel coordinates, such as 35 for the
  // centre of the 70 px stick.
  explicit Control(int side) { setFixedSize(side, side); }

 protected:
  virtual void draw(QPainter& p) = 0;

  // The dark well a round control sits in, filling the control.
  void well(QPainter& p) const {
    p.setBrush(grey(0.08));
    p.drawEllipse(QRectF(rect()));
  }

 private:
  // A new painter is made for each paint, so draw() may leave its pen, brush or transform changed
  // without restoring them, as Knob does.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    draw(p);
  }
};

class Stick : public Control {
 public:
  Stick() : Control(70) {}

 protected:
  void draw(QPainter& p) override {
    well(p);
    QRectF knob(18, 18, 34, 34);
    // The gradient is centred on the knob's top left corner. Stops 0 and 2/30 share a grey, so the
    // highlight is flat for 2 px, then darkens until 30 px out and stays at that shade beyond.
    QRadialGradient g(knob.topLeft(), 30, knob.topLeft());
    g.setColorAt(2.0 / 30, grey(0.5));
    g.setColorAt(1, grey(0.22));
    g.setColorAt(0, grey(0.5));
    p.setBrush(g);
    p.drawEllipse(knob);
    // One upward chevron is turned in steps of 90 degrees about the centre. Before turning it
    // spans y 3 to 13, in the ring between the edge and the knob that starts at 18. Without save
    // and restore the transforms would pile up from turn to turn.
    for (int turn = 0; turn < 4; ++turn) {
      p.save();
      p.translate(35, 35);
      p.rotate(90.0 * turn);
      paintGlyph(p, Glyph::chevronUp, QColor(255, 255, 255, 153), QRectF(-5, -27 - 5, 10, 10));
      p.restore();
    }
  }
};

class Knob : public Control {
 public:
  Knob() : Control(34) {}

 protected:
  void draw(QPainter& p) override {
    well(p);
    // With the origin at the centre, the pointer runs from 4 to 14 px out and leans 40 degrees
    // left of upright.
    p.translate(17, 17);
    p.rotate(-40);
    p.setBrush(QColor(255, 255, 255, 204));
    p.drawRoundedRect(QRectF(-1, -9 - 5, 2, 10), 1, 1);
  }
};

class Pad : public Control {
 public:
  Pad() : Control(58) {}

 protected:
  void draw(QPainter& p) override {
    p.setBrush(grey(0.27));
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
};

}  // namespace

MPKDrawing::Keyboard::Keyboard(QWidget* parent) : QWidget(parent) {
  setFixedHeight(74);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumWidth(150);
}

// Counts from a C, so 0 is white and 1 is the first black key; a whole octave up gives the same
// answer.
bool MPKDrawing::Keyboard::black(int semitone) {
  int m = semitone % 12;
  return m == 1 || m == 3 || m == 6 || m == 8 || m == 10;
}

// Counts the white keys below the semitone; 25 semitones from C to C hold 15 of them. At a width
// of 300 a slot is 20 px and semitone 12, with 7 whites below it, starts at 140. A black key
// yields the slot of the white key after it.
double MPKDrawing::Keyboard::slotX(int semitone) const {
  int whites = 0;
  for (int i = 0; i < semitone; ++i) whites += !black(i);
  return whites * width() / 15.0;
}

void MPKDrawing::Keyboard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double W = width() / 15.0, H = height();
  // White keys go first because the black ones must overlap them.
  for (int i = 0; i < 25; ++i) {
    if (black(i)) continue;
    p.setBrush(i == 12 ? ORANGE : grey(0.92));
    p.drawRoundedRect(QRectF(slotX(i) + 1, 0, W - 2, H), 3, 3);
  }
  p.setBrush(grey(0.07));
  // The key before a black one is white, so slotX(i - 1) is the slot to its left. Starting at 0.68
  // of that slot and 0.64 wide, the black key is centred on the border between two whites: with 20
  // px slots it runs from 13.6 to 26.4.
  for (int i = 0; i < 25; ++i)
    if (black(i)) p.drawRoundedRect(QRectF(slotX(i - 1) + 0.68 * W, 0, 0.64 * W, 0.6 * H), 2, 2);
  p.setPen(Qt::black);
  p.setFont(systemFont(11, QFont::ExtraBold));
  // Centred 11 px above the bottom edge, which keeps the digit below the black keys, as they end
  // at 0.6 of the height.
  QPointF at(slotX(12) + W / 2, H - 11);
  p.drawText(QRectF(at.x() - W / 2, at.y() - 10, W, 20), Qt::AlignCenter, "0");
}

QWidget* MPKDrawing::legend(const QString& key, const QString& description, const QColor& color) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* k = text(key, 9, QFont::ExtraBold, Qt::black);
  // Replaces the style sheet that text() has just set, so the text colour must be given again
  // here.
  k->setStyleSheet("QLabel { color: black; background: " + css(color) +
                   "; padding: 2px 5px; border-radius: 7px; }");
  row->addWidget(k);
  row->addWidget(text(description, 10, QFont::Normal, QColor(255, 255, 255, 191)));
  row->addStretch();
  return w;
}

MPKDrawing::MPKDrawing(QWidget* parent) : QWidget(parent) {
  auto* inner = new QWidget;
  auto* col = column(inner, 14);

  auto* top = new QHBoxLayout;
  top->setSpacing(22);
  top->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  joystick = new QWidget;
  joystick->setObjectName("joystick");
  joystick->setFixedWidth(96);
  {
    auto* c = column(joystick, 6);
    c->addWidget(text("QUANTIZE", 9, QFont::Bold, ORANGE), 0, Qt::AlignHCenter);
    c->addWidget(new Stick, 0, Qt::AlignHCenter);
    c->addWidget(text("SHIFT", 9, QFont::Bold, ORANGE), 0, Qt::AlignHCenter);
    auto* hint = text("\u2190 \u2192 hold + hot cue pad: the keys play that cue", 9, QFont::Normal,
                      QColor(255, 255, 255, 153));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setFixedWidth(96);
    c->addWidget(hint);
    c->addStretch();
  }
  top->addWidget(joystick, 0, Qt::AlignTop);

  pads = new QWidget;
  pads->setObjectName("pads");
  {
    auto* c = column(pads, 6);
    // A row of two legend keys, left-aligned.
    auto legends = [c](QWidget* first, QWidget* second) {
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      row->addWidget(first);
      row->addWidget(second);
      row->addStretch();
      c->addLayout(row);
    };
    legends(legend("A", "DECK 1 hot cues", alpha(RED, 0.8)),
            legend("B", "DECK 2 hot cues", alpha(GREEN, 0.8)));
    auto* g = new QGridLayout;
    g->setSpacing(7);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 4; ++k) {
        // Numbers run left to right from the top row: r 1, k 2 is pad 7.
        int n = r * 4 + k + 1;
        auto* pad = new Pad;
        pad->setObjectName(QString("pad%1").arg(n));
        auto* pc = column(pad, 2);
        pc->addStretch();
        pc->addWidget(text(QString::number(n), 17, QFont::ExtraBold, Qt::white), 0,
                      Qt::AlignHCenter);
        pc->addWidget(text("SMP " + QString::number(n), 8, QFont::DemiBold, alpha(CYAN, 0.85)),
                      0, Qt::AlignHCenter);
        // Only the lower row has a third line, so pads 5 to 8 show BANK A to BANK D.
        if (r == 1) {
          auto* bank = text(QString("BANK ") + QChar('A' + k), 8, QFont::DemiBold,
                            alpha(PURPLE, 0.9));
          bank->setObjectName("bank");
          pc->addWidget(bank, 0, Qt::AlignHCenter);
        }
        pc->addStretch();
        g->addWidget(pad, r, k);
      }
    c->addLayout(g);
    legends(legend("CC A", "sampler", alpha(CYAN, 0.85)),
            legend("CC B", "sampler banks", alpha(PURPLE, 0.9)));
  }
  top->addWidget(pads, 0, Qt::AlignTop);

  knobs = new QWidget;
  knobs->setObjectName("knobs");
  {
    auto* c = column(knobs, 8);
    const char* stems[] = {"VOC", "MEL", "BASS", "DRUM"};
    for (int r = 0; r < 2; ++r) {
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      for (int k = 0; k < 4; ++k) {
        auto* kc = new QVBoxLayout;
        kc->setSpacing(3);
        kc->addWidget(new Knob, 0, Qt::AlignHCenter);
        kc->addWidget(text(stems[k], 9, QFont::Bold, QColor(255, 255, 255, 204)), 0,
                      Qt::AlignHCenter);
        // The first three columns get an effect label and the fourth a dash: r 1, k 2 reads FX2·3.
        // The object name below keeps the zero-based indices, so that label is found as fx12.
        QString fx = k < 3 ? QString("FX%1\u00B7%2").arg(r + 1).arg(k + 1) : QString("\u2014");
        auto* f = text(fx, 8, QFont::Normal, alpha(ORANGE, 0.8));
        f->setObjectName(QString("fx%1%2").arg(r).arg(k));
        kc->addWidget(f, 0, Qt::AlignHCenter);
        row->addLayout(kc);
      }
      row->addWidget(text(r == 0 ? "DECK 1" : "DECK 2", 10, QFont::ExtraBold,
                          QColor(255, 255, 255, 153)));
      c->addLayout(row);
    }
    c->addWidget(text("STEM EQ \u00B7 orange \u2014 while FX is on screen", 9, QFont::Normal,
                      QColor(255, 255, 255, 140)));
  }
  top->addWidget(knobs, 0, Qt::AlignTop);
  top->addStretch();
  col->addLayout(top);

  auto* kb = new QVBoxLayout;
  kb->setSpacing(5);
  keyboard = new Keyboard;
  kb->addWidget(keyboard);
  auto* caption = text(
      "KEYS \u2014 ZOZUV OZAZ: \u221212\u2026+12 from the hot cue, \u201c0\u201d = the hot cue's "
      "note (from the preset), PRESET and EDIT like on the phone",
      10, QFont::Normal, QColor(255, 255, 255, 166));
  caption->setWordWrap(true);
  kb->addWidget(caption);
  col->addLayout(kb);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The widgets above were made without a parent; the layouts adopt them, and through inner the
  // whole tree ends up owned by this widget.
  outer->addWidget(new DeviceBody(inner));
}

}  // namespace marovek::app

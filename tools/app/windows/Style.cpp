/*
 * Styles widgets by changing their own QFont and palette, and paints the dot and symbols with
 * QPainter, so no image files are needed. label() goes through setFont() and setSecondary(), Dot
 * takes its colour from levelColor(), and symbolIcon() wraps the picture symbolPixmap() paints.
 * Nothing is cached: a symbol is painted anew on each call, and the only state held is a Dot's
 * level.
 */
#include "tools/app/windows/Style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace marovek::app {

// There is no default label, so a compiler that checks switches can report a level added without a
// case; bad and a value outside the enum both end at the red below.
QColor levelColor(Level level) {
  switch (level) {
    case Level::ok:
      return QColor(0x34, 0xc7, 0x59);
    case Level::wait:
      return QColor(0xff, 0x95, 0x00);
    case Level::bad:
      break;
  }
  return QColor(0xff, 0x3b, 0x30);
}

void setFont(QWidget* w, Font kind) {
  QFont f = w->font();
  // pointSizeF() is -1 for a font sized in pixels, hence the fallback of 10. The base is the
  // application font, not the widget's, so repeated calls don't compound: with base 10 a title is
  // 20 each time.
  double base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
  switch (kind) {
    case Font::title:
      f.setPointSizeF(base * 2);
      f.setBold(true);
      break;
    case Font::title2:
      f.setPointSizeF(base * 1.6);
      f.setBold(true);
      break;
    // Only the weight changes here; the widget keeps the size it had.
    case Font::headline:
      f.setBold(true);
      break;
    case Font::callout:
      f.setPointSizeF(base * 0.95);
      break;
    case Font::caption:
      f.setPointSizeF(base * 0.85);
      break;
    case Font::captionBold:
      f.setPointSizeF(base * 0.85);
      f.setBold(true);
      break;
  }
  w->setFont(f);
}

// The alpha replaces the old one instead of multiplying it, so a second call with 0.6 still gives
// 0.6. setColor() without a group writes the active, inactive and disabled colours alike.
void setSecondary(QWidget* w, double alpha) {
  QPalette p = w->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlphaF(alpha);
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

QLabel* label(const QString& text, Font font, bool secondary, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // QLabel guesses the format by default and would render a name like "<b>x</b>" as markup.
  l->setTextFormat(Qt::PlainText);
  setFont(l, font);
  if (secondary) setSecondary(l);
  return l;
}

Dot::Dot(Level level, QWidget* parent) : QWidget(parent), level_(level) { setFixedSize(8, 8); }

void Dot::setLevel(Level level) {
  if (level == level_) return;
  level_ = level;
  // Only schedules a paint, so several changes before the event loop runs end in the last level.
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(levelColor(level_));
  p.drawEllipse(rect());
}

QPixmap symbolPixmap(Symbol symbol, QColor color, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  double s = size;
  QPen pen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  // Five upright bars centred on the middle line, at x from 0.30 to 0.70. At size 64 the second
  // stands at 25.6 and runs from 21.12 to 42.88, plus its round caps. It replaces the painter's
  // pen.
  auto wave = [&](QColor c) {
    QPen w(c, s * 0.08, Qt::SolidLine, Qt::RoundCap);
    p.setPen(w);
    const double h[] = {0.18, 0.34, 0.22, 0.30, 0.14};
    for (int i = 0; i < 5; ++i) {
      double x = s * (0.30 + 0.10 * i);
      p.drawLine(QPointF(x, s * 0.5 - s * h[i] / 2), QPointF(x, s * 0.5 + s * h[i] / 2));
    }
  };
  switch (symbol) {
    case Symbol::waveformFill:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      wave(Qt::white);
      break;
    case Symbol::waveform:
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      // Half the pen's width is taken off each side, so the stroke's outer edge lies on `box`.
      p.drawEllipse(box.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      wave(color);
      break;
    case Symbol::warning: {
      QPainterPath tri;
      tri.moveTo(s * 0.5, s * 0.08);
      tri.lineTo(s * 0.94, s * 0.88);
      tri.lineTo(s * 0.06, s * 0.88);
      tri.closeSubpath();
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPath(tri);
      p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.62));
      // With a round cap, a point is drawn as a dot as wide as the pen.
      p.drawPoint(QPointF(s * 0.5, s * 0.76));
      break;
    }
    case Symbol::check:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      p.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.67),
                                QPointF(s * 0.72, s * 0.36)}));
      break;
    case Symbol::clock:
      p.setPen(pen);
      p.drawEllipse(box.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.5, s * 0.25), QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.6)}));
      break;
    case Symbol::wifi:
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      for (int i = 1; i <= 3; ++i) {
        double r = s * 0.14 * i;
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: from 45 to
        // 135 degrees, a quarter circle facing up. At size 64 the radii are 8.96, 17.92 and 26.88.
        p.drawArc(QRectF(s * 0.5 - r, s * 0.8 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
      }
      p.drawPoint(QPointF(s * 0.5, s * 0.8));
      break;
    case Symbol::grid:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      // Cells of 0.24 at a step of 0.28 leave gaps of 0.04 and fill 0.1 to 0.9.
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          p.drawRoundedRect(QRectF(s * (0.1 + 0.28 * i), s * (0.1 + 0.28 * j), s * 0.24, s * 0.24),
                            s * 0.04, s * 0.04);
      break;
    case Symbol::keys:
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawRect(box);
      for (int i = 1; i < 4; ++i)
        p.drawLine(QPointF(box.left() + box.width() * i / 4, box.top()),
                   QPointF(box.left() + box.width() * i / 4, box.bottom()));
      break;
    case Symbol::list:
      p.setPen(pen);
      for (int i = 0; i < 3; ++i) {
        double y = s * (0.25 + 0.25 * i);
        p.drawPoint(QPointF(s * 0.15, y));
        p.drawLine(QPointF(s * 0.32, y), QPointF(s * 0.88, y));
      }
      break;
  }
  return pm;
}

QIcon symbolIcon(Symbol symbol, QColor color, int size) {
  return QIcon(symbolPixmap(symbol, color, size));
}

}  // namespace marovek::app

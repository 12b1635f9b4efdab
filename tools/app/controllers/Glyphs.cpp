/*
 * Draws each symbol from lines, arcs and filled shapes whose measures are fractions of the
 * square's side, so one set of numbers serves every size. glyph() prepares a pixmap and leaves the
 * drawing to paintGlyph(), which also works on a caller's painter.
 */
#include "tools/app/controllers/Glyphs.h"

#include <QPainterPath>

namespace marovek::app {

// The symbol is centred in a square of the box's shorter side: a 20 by 10 box gives a 10 by 10
// symbol with 5 free on the left and right. The painter's state is saved and restored, so the
// caller's pen, brush and hints survive.
void paintGlyph(QPainter& p, Glyph g, const QColor& color, const QRectF& box) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  const QRectF sq(c.x() - s / 2, c.y() - s / 2, s, s);
  QPen pen(color, std::max(1.0, s / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (g) {
    case Glyph::infoCircle: {
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(sq.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
      p.drawLine(QPointF(c.x(), c.y() - s * 0.05), QPointF(c.x(), c.y() + s * 0.25));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(c.x(), c.y() - s * 0.22), s * 0.07, s * 0.07);
      break;
    }
    case Glyph::lockFill: {
      p.setPen(QPen(color, s * 0.12));
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the
      // ellipse. Its ends lie at 0.08 + 0.5 / 2 = 0.33 of the height, where the two legs below
      // begin.
      p.drawArc(QRectF(c.x() - s * 0.22, sq.top() + s * 0.08, s * 0.44, s * 0.5), 0, 180 * 16);
      p.drawLine(QPointF(c.x() - s * 0.22, sq.top() + s * 0.33),
                 QPointF(c.x() - s * 0.22, sq.top() + s * 0.45));
      p.drawLine(QPointF(c.x() + s * 0.22, sq.top() + s * 0.33),
                 QPointF(c.x() + s * 0.22, sq.top() + s * 0.45));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(c.x() - s * 0.34, sq.top() + s * 0.45, s * 0.68, s * 0.48),
                        s * 0.08, s * 0.08);
      break;
    }
    case Glyph::warningFill: {
      QPainterPath tri;
      tri.moveTo(c.x(), sq.top() + s * 0.06);
      tri.lineTo(sq.right() - s * 0.04, sq.bottom() - s * 0.1);
      tri.lineTo(sq.left() + s * 0.04, sq.bottom() - s * 0.1);
      tri.closeSubpath();
      p.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(color);
      p.drawPath(tri);
      p.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(c.x(), sq.top() + s * 0.38), QPointF(c.x(), sq.top() + s * 0.62));
      // The pen's round cap turns this single point into a dot.
      p.drawPoint(QPointF(c.x(), sq.top() + s * 0.76));
      break;
    }
    case Glyph::xmarkCircleFill: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(sq.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      p.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
      const double d = s * 0.17;
      p.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
      p.drawLine(QPointF(c.x() + d, c.y() - d), QPointF(c.x() - d, c.y() + d));
      break;
    }
    case Glyph::chevronUp: {
      p.setPen(QPen(color, s * 0.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      QPolygonF v;
      v << QPointF(sq.left() + s * 0.15, c.y() + s * 0.2) << QPointF(c.x(), c.y() - s * 0.2)
        << QPointF(sq.right() - s * 0.15, c.y() + s * 0.2);
      p.drawPolyline(v);
      break;
    }
  }
  p.restore();
}

QPixmap glyph(Glyph g, const QColor& color, int size) {
  QPixmap pm(size, size);
  // A new pixmap's content is undefined until it is filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintGlyph(p, g, color, QRectF(0, 0, size, size));
  return pm;
}

}  // namespace marovek::app

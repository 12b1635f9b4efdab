// The few symbols the Controllers page shows, drawn with QPainter: no icon theme is needed.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>

namespace marovek::app {

enum class Glyph { infoCircle, lockFill, warningFill, xmarkCircleFill, chevronUp };

// The symbol in a square of `size` pixels, in `color`.
QPixmap glyph(Glyph g, const QColor& color, int size);
// The same, painted into `box` with an existing painter.
void paintGlyph(QPainter& p, Glyph g, const QColor& color, const QRectF& box);

}  // namespace marovek::app

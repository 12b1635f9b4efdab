/*
 * Draws the two rows of keys and turns left-button presses into paired onDown and onUp calls. The
 * setters store their value and ask for a repaint, and painting works from that stored state. A
 * press records its key in held_; mouse release, hiding, disabling and losing the mouse all lead
 * to release(), which clears held_ and reports the key going up.
 */
#include "tools/app/views/MacPiano.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace marovek::app {
namespace {

QColor grey(double level, double opacity = 1) { return QColor::fromRgbF(level, level, level, opacity); }

QRectF toQRect(const KeyRect& r) { return {r.x, r.y, r.width, r.height}; }

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

// The 200 by 100 box is only an anchor around the point, so text wider than a key is neither
// wrapped nor shifted: for a centre of (50, 20) the box starts at (-50, -30).
void centredText(QPainter& p, QPointF centre, const QString& text) {
  QRectF box(centre.x() - 100, centre.y() - 50, 200, 100);
  p.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

QColor toQColor(Rgb c, double opacity) {
  QColor q(c.r, c.g, c.b);
  q.setAlphaF(static_cast<float>(opacity));
  return q;
}

QFont MacPiano::labelFont(int pixelSize, bool bold) {
  QFont f("DejaVu Sans");
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

MacPiano::MacPiano(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(170);
  // The rounded corners and the trimmed sides leave pixels unpainted, so Qt has to fill the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void MacPiano::setPiano(const Piano& piano) {
  piano_ = piano;
  update();
}
void MacPiano::setSelection(const std::set<int>& selection) {
  selection_ = selection;
  update();
}
void MacPiano::setColor(const QColor& color) {
  color_ = color;
  update();
}
void MacPiano::setEditable(bool editable) {
  editable_ = editable;
  update();
}
// An empty function enables all keys. The function runs during painting and on presses, so
// whatever it captures must stay alive while it is set.
void MacPiano::setEnabledKeys(std::function<bool(int)> enabled) {
  enabled_ = std::move(enabled);
  update();
}

void MacPiano::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double W = width(), H = height();
  QColor heldColor = color_;
  heldColor.setAlphaF(color_.alphaF() * 0.75f);

  // White keys go first so that the black ones, drawn in the second loop, end up on top where they
  // overlap.
  for (int i = Piano::LOW; i <= Piano::HIGH; ++i) {
    if (piano_.isBlack(i)) continue;
    QRectF r = toQRect(piano_.rect(i, W, H)).adjusted(1, 0, -1, 0);
    QPainterPath shape = rounded(r, 4);
    bool selected = selection_.count(i) > 0;
    // The order decides: held beats selected, and selected beats disabled, so a chosen key that is
    // currently disabled still shows its colour.
    QColor fill = held_ == i  ? heldColor
                  : selected  ? color_
                  : keyEnabled(i) ? QColor(Qt::white)
                                  : grey(0.55);
    p.fillPath(shape, fill);
    p.setPen(QPen(grey(0, 0.25), 1));
    p.drawPath(shape);
    p.setFont(labelFont(12, i == 0));
    p.setPen(selected ? QColor(Qt::white) : grey(0.4));
    centredText(p, {r.center().x(), r.bottom() - 14}, QString::fromStdString(piano_.label(i)));
    if (i == 0) p.fillRect(QRectF(r.left() + 5, r.bottom() - 5, r.width() - 10, 3), color_);
  }
  for (int i = Piano::LOW; i <= Piano::HIGH; ++i) {
    if (!piano_.isBlack(i)) continue;
    QRectF r = toQRect(piano_.rect(i, W, H));
    QPainterPath shape = rounded(r, 3);
    // The dark plate is needed under the held colour too, which is translucent and mixes with it.
    p.fillPath(shape, grey(keyEnabled(i) ? 0.1 : 0.4));
    if (held_ == i)
      p.fillPath(shape, heldColor);
    else if (selection_.count(i))
      p.fillPath(shape, color_);
    if (piano_.root) {
      p.setFont(labelFont(10, false));
      p.setPen(QColor::fromRgbF(1, 1, 1, 0.8f));
      centredText(p, {r.center().x(), r.bottom() - 12}, QString::fromStdString(piano_.label(i)));
    }
  }
}

void MacPiano::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !editable_ || held_) return;
  QPointF at = e->position();
  std::optional<int> k = piano_.key(at.x(), at.y(), width(), height());
  if (!k || !keyEnabled(*k)) return;
  // Set before onDown runs, so that a callback which hides or disables the piano still gets its
  // onUp.
  held_ = k;
  update();
  if (onDown) onDown(*k);
}

// The position is not looked at: a press on key 3 released over key 5 still ends key 3.
void MacPiano::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) release();
}

void MacPiano::release() {
  if (!held_) return;
  int k = *held_;
  // Cleared before onUp, so a second ending of the same press, or one caused by the callback,
  // returns at the top.
  held_.reset();
  update();
  if (onUp) onUp(k);
}

void MacPiano::hideEvent(QHideEvent* e) {
  release();
  QWidget::hideEvent(e);
}

void MacPiano::changeEvent(QEvent* e) {
  // The event comes for enabling as well, hence the test of isEnabled().
  if (e->type() == QEvent::EnabledChange && !isEnabled()) release();
  QWidget::changeEvent(e);
}

bool MacPiano::event(QEvent* e) {
  // The window losing the mouse (another window or a popup took it) ends the press: no
  // release will come for it.
  if (e->type() == QEvent::WindowDeactivate || e->type() == QEvent::UngrabMouse) release();
  return QWidget::event(e);
}

}  // namespace marovek::app

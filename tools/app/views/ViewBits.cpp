/*
 * Keeps long outside text on one line without letting it widen a view. The elided label stores the
 * whole text and cuts it anew after each resize, so a wider label shows more of it again.
 */
#include "tools/app/views/ViewBits.h"

#include <QFontMetrics>

namespace marovek::app {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  // The width policy ignores the text's length, so setting a newly cut text does not push the
  // layout wider.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  // Forced rich text around the escaped path, so a path is never read as markup.
  setToolTip("<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>");
  elide();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  elide();
}

void ElidedLabel::elide() {
  // Below 40 pixels the text is still cut for 40.
  setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40)));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

void makeSecondary(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
  w->setPalette(p);
}

QFont viewFont(int pixelSize, int weight) {
  QFont f("DejaVu Sans");
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

}  // namespace marovek::app

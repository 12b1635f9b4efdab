// Small widgets the feature views share: a one-line label that elides in the middle, and the
// pinned fonts and secondary colours of the views.
#pragma once

#include <QLabel>
#include <QString>
#include <string_view>

namespace marovek::app {

// A text from UTF-8.
inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Shows outside text (paths) as plain text on one line, cut in the middle when too long.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void elide();
  QString full_;
};

// A label for outside text: never read as rich text.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);
// The secondary text colour of the views.
void makeSecondary(QWidget* w);
// Point size steps of the views, as pixel sizes of the pinned font.
QFont viewFont(int pixelSize, int weight = QFont::Normal);

}  // namespace marovek::app

// What every window draws alike: the three level colours, the dot, the app's own symbols and
// the label kinds (outside names are always plain text, never markup).
#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string_view>

#include "tools/app/Status.h"

namespace marovek::app {

QColor levelColor(Level level);
inline QColor orange() { return levelColor(Level::wait); }

// A text from UTF-8.
inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Font kinds of the windows, relative to the application font.
enum class Font { title, title2, headline, callout, caption, captionBold };
void setFont(QWidget* w, Font kind);

// A plain-text label in the given font; `secondary` greys it.
QLabel* label(const QString& text, Font font, bool secondary = false, QWidget* parent = nullptr);
void setSecondary(QWidget* w, double alpha = 0.6);

// A filled circle of the level's colour, 8 by 8.
class Dot : public QWidget {
  Q_OBJECT

 public:
  explicit Dot(Level level = Level::bad, QWidget* parent = nullptr);
  void setLevel(Level level);
  Level level() const { return level_; }
  QSize sizeHint() const override { return {8, 8}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Level level_;
};

// The symbols the app draws itself, in the given colour.
enum class Symbol { waveformFill, waveform, warning, check, clock, wifi, grid, keys, list };
QIcon symbolIcon(Symbol symbol, QColor color, int size = 64);
QPixmap symbolPixmap(Symbol symbol, QColor color, int size);

}  // namespace marovek::app

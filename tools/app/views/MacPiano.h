// The two-octave keyboard of the preset editor: draws a Piano, shows the chosen keys in the
// hot cue's colour and reports presses of single keys. A press plays the key where it
// started; at most one key is down at a time.
#pragma once

#include <QColor>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>

#include "tools/app/Piano.h"

namespace marovek::app {

QColor toQColor(Rgb c, double opacity = 1);

class MacPiano : public QWidget {
  Q_OBJECT

 public:
  explicit MacPiano(QWidget* parent = nullptr);

  void setPiano(const Piano& piano);
  void setSelection(const std::set<int>& selection);
  void setColor(const QColor& color);
  void setEditable(bool editable);
  void setEnabledKeys(std::function<bool(int)> enabled);

  const Piano& piano() const { return piano_; }
  const std::set<int>& selection() const { return selection_; }
  std::optional<int> held() const { return held_; }

  std::function<void(int)> onDown, onUp;

  // The font of the labels, pinned so drawings are the same everywhere.
  static QFont labelFont(int pixelSize, bool bold);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool event(QEvent* e) override;

 private:
  // Ends a press still held: the key goes up for the owner too.
  void release();
  bool keyEnabled(int i) const { return !enabled_ || enabled_(i); }

  Piano piano_;
  std::set<int> selection_;
  QColor color_ = Qt::red;
  bool editable_ = false;
  std::function<bool(int)> enabled_;
  std::optional<int> held_;
};

}  // namespace marovek::app

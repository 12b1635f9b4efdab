// The MPK mini 3 as this system uses it: joystick, eight pads with their legend, eight knobs
// and the 25-key keyboard. A fixed picture framed like the pad grid drawing.
#pragma once

#include <QWidget>

namespace marovek::app {

class MPKDrawing : public QWidget {
  Q_OBJECT

 public:
  explicit MPKDrawing(QWidget* parent = nullptr);

  // The keyboard picture: 25 semitones over the width it is given.
  class Keyboard : public QWidget {
   public:
    explicit Keyboard(QWidget* parent = nullptr);
    // Left edge of the white-key slot of a semitone (0–24) at the current width.
    double slotX(int semitone) const;
    static bool black(int semitone);

   protected:
    void paintEvent(QPaintEvent*) override;
  };

  QWidget* joystick = nullptr;
  QWidget* pads = nullptr;
  QWidget* knobs = nullptr;
  Keyboard* keyboard = nullptr;

 private:
  QWidget* legend(const QString& key, const QString& description, const QColor& color);
};

}  // namespace marovek::app

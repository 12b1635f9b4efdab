// A user's input to the preset editor, for its tests: piano presses and keyboard shortcuts.
#pragma once

#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <QApplication>
#include <QShortcut>

#include "tests/tools/app/views/QtApp.h"
#include "tools/app/views/MacPiano.h"
#include "tools/app/views/PresetsEditor.h"

namespace marovek::app {

// A press inside the key's own area (a white key below the black ones).
inline void pressKey(PresetsEditor& e, int key) {
  MacPiano* p = e.piano();
  KeyRect r = p->piano().rect(key, p->width(), p->height());
  QPoint at(int(r.midX()), int(p->piano().isBlack(key) ? r.maxY() / 2 : r.maxY() - 30));
  QTest::mousePress(p, Qt::LeftButton, {}, at);
}

inline void releaseKey(PresetsEditor& e) {
  QTest::mouseRelease(e.piano(), Qt::LeftButton, {}, QPoint(1, 1));
}

// Keyboard shortcuts reach the active window only. A loaded machine may keep the window
// from becoming active: then the shortcut bound to the key is fired as the key would.
inline void shortcutKey(QWidget& w, Qt::Key k, Qt::KeyboardModifiers mods = {}) {
  QApplication::setActiveWindow(&w);
  if (pump([&] { return QApplication::activeWindow() == &w; }, std::chrono::seconds(2))) {
    QTest::keyClick(&w, k, mods);
    return;
  }
  QKeySequence seq(QKeyCombination(mods, k));
  for (QShortcut* s : w.findChildren<QShortcut*>())
    if (s->key() == seq) return void(emit s->activated());
  ADD_FAILURE() << "no shortcut " << seq.toString().toStdString();
}

}  // namespace marovek::app

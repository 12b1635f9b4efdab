// The main window's feature views as the program makes them: the Controllers page, the preset
// editor following the model, the track history.
#pragma once

#include <QObject>

#include "tools/app/controllers/ControllersView.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/views/HistoryView.h"
#include "tools/app/views/PresetsEditor.h"
#include "tools/app/windows/MainWindow.h"

namespace marovek::app {

inline void installFeatureViewMakers() {
  FeatureViews::shared().controllers = [](ModelObject& m) -> QWidget* {
    return new ControllersView(m);
  };
  FeatureViews::shared().presets = [](ModelObject& m) -> QWidget* {
    auto* editor = new PresetsEditor(m.model());
    QObject::connect(&m, &ModelObject::changed, editor, &PresetsEditor::modelChanged);
    return editor;
  };
  FeatureViews::shared().history = [](ModelObject& m) -> QWidget* {
    return new HistoryView(m.model());
  };
}

}  // namespace marovek::app

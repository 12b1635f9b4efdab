// The model as the windows observe it: one Qt signal per assignment of a published property.
#pragma once

#include <QObject>
#include <QString>

#include "tools/app/Model.h"

namespace marovek::app {

class ModelObject : public QObject {
  Q_OBJECT

 public:
  explicit ModelObject(Model& model, QObject* parent = nullptr) : QObject(parent), model_(model) {
    model_.changed = [this](std::string_view property) {
      emit changed(QString::fromUtf8(property.data(), static_cast<qsizetype>(property.size())));
    };
  }
  ~ModelObject() override { model_.changed = nullptr; }

  Model& model() { return model_; }

 signals:
  // "status", "reachable", "busy" or "presetList", also when the value did not change.
  void changed(const QString& property);

 private:
  Model& model_;
};

}  // namespace marovek::app

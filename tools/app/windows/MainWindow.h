// The main window: the four sections in a sidebar beside the selected section's view. The
// feature views come from factories the app fills in; each view is made for the shared model
// alone whenever its section is shown.
#pragma once

#include <QListWidget>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

namespace marovek::app {

class ModelObject;

enum class Section { status, controllers, presets, history };

struct Sections {
  static constexpr std::array<Section, 4> all{Section::status, Section::controllers,
                                              Section::presets, Section::history};
  // The row's title.
  static QString title(Section section);
  // The section whose title is exactly `title`.
  static std::optional<Section> fromTitle(const QString& title);
};

// Makes a feature view for the shared model; the main window owns what it returns.
using ViewFactory = std::function<QWidget*(ModelObject& model)>;

struct FeatureViews {
  ViewFactory controllers;
  ViewFactory presets;
  ViewFactory history;
  // The app's factories; an unset one gives a placeholder naming its section.
  static FeatureViews& shared();
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int SIDEBAR_WIDTH = 190;
  static constexpr int STATUS_MAX_WIDTH = 420;

  explicit MainWindow(ModelObject& model, QWidget* parent = nullptr);

  std::optional<Section> section() const;
  // Selects a row (none clears the selection); the detail follows.
  void select(std::optional<Section> section);
  // The view shown beside the sidebar.
  QWidget* detail() const { return detail_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void showDetail();

  ModelObject& model_;
  QListWidget* list_;
  QWidget* detailArea_;
  QWidget* detail_ = nullptr;
};

}  // namespace marovek::app

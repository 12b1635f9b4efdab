/*
 * Lays out the main window as a fixed sidebar of sections and links beside one detail view. Both a
 * click in the list and a call to select end in showDetail, which reads the list's selection,
 * builds a new view and discards the old one. The list is therefore the one record of the chosen
 * section, and a view's own state lasts only until the next switch. Showing and hiding the window
 * is passed on to the model.
 */
#include "tools/app/windows/MainWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Panel.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

QWidget* placeholder(Section section) {
  QLabel* l = label(Sections::title(section), Font::title2, true);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// A factory that is unset or returns null gives a centred title instead, so the caller always gets
// a widget to lay out.
QWidget* make(const ViewFactory& factory, ModelObject& model, Section section) {
  QWidget* w = factory ? factory(model) : nullptr;
  return w ? w : placeholder(section);
}

QPushButton* link(const QString& title, QWidget* parent) {
  auto* b = new QPushButton(title, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet("QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }");
  return b;
}

QIcon sectionIcon(Section section) {
  switch (section) {
    case Section::status:
      return symbolIcon(Symbol::waveform, QColor(0x80, 0x80, 0x80), 32);
    case Section::controllers:
      return symbolIcon(Symbol::grid, QColor(0x80, 0x80, 0x80), 32);
    case Section::presets:
      return symbolIcon(Symbol::keys, QColor(0x80, 0x80, 0x80), 32);
    case Section::history:
      return symbolIcon(Symbol::list, QColor(0x80, 0x80, 0x80), 32);
  }
  return {};
}

}  // namespace

QString Sections::title(Section section) {
  switch (section) {
    case Section::status:
      return "Status";
    case Section::controllers:
      return "Controllers";
    case Section::presets:
      return "Zozuv Ozaz Presets";
    case Section::history:
      return "Track History";
  }
  return {};
}

// Compares whole titles exactly, so a title that differs even in case gives nothing.
std::optional<Section> Sections::fromTitle(const QString& title) {
  for (Section s : all)
    if (Sections::title(s) == title) return s;
  return std::nullopt;
}

FeatureViews& FeatureViews::shared() {
  static FeatureViews views;
  return views;
}

MainWindow::MainWindow(ModelObject& model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle("MAROVEK Helper");
  resize(980, 560);
  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);

  auto* sidebar = new QWidget(this);
  sidebar->setFixedWidth(SIDEBAR_WIDTH);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  list_ = new QListWidget(sidebar);
  list_->setFrameShape(QFrame::NoFrame);
  // Rows are added in the order of Sections::all, and select uses the section's number as its row,
  // so that order must match the enum's values.
  for (Section s : Sections::all) {
    auto* item = new QListWidgetItem(sectionIcon(s), Sections::title(s), list_);
    // The section's number travels with the item, and section() reads it back from there.
    item->setData(Qt::UserRole, static_cast<int>(s));
  }
  side->addWidget(list_, 1);

  auto* footer = new QWidget(sidebar);
  auto* foot = new QVBoxLayout(footer);
  foot->setContentsMargins(12, 12, 12, 12);
  foot->setSpacing(6);
  QPushButton* setup = link(QString::fromUtf8("Setup\u2026"), footer);
  connect(setup, &QPushButton::clicked, this, [] { openWindow("setup"); });
  QPushButton* updates = link(QString::fromUtf8("Check for Updates\u2026"), footer);
  connect(updates, &QPushButton::clicked, this, [] {
    if (AppActions::shared().checkUpdates) AppActions::shared().checkUpdates();
  });
  // Read once while the window is built, so this action must be set beforehand for a version to
  // appear. The footer's links look their actions up at each click instead.
  const auto& version = AppActions::shared().installedVersion;
  QLabel* versionLabel = label(version ? qs(version()) : QString(), Font::caption, true, footer);
  versionLabel->setObjectName("version");
  QPushButton* report = link(QString::fromUtf8("Send Report\u2026"), footer);
  report->setToolTip(QString::fromUtf8(
      "Saves the helper log, versions and settings to one file on the Desktop \u2014 send it to "
      "MAROVEK"));
  connect(report, &QPushButton::clicked, this, [] {
    if (AppActions::shared().makeReport) AppActions::shared().makeReport();
  });
  for (QWidget* w : std::initializer_list<QWidget*>{setup, updates, versionLabel, report})
    foot->addWidget(w, 0, Qt::AlignLeft);
  side->addWidget(footer);
  split->addWidget(sidebar);

  detailArea_ = new QWidget(this);
  auto* detailLayout = new QVBoxLayout(detailArea_);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  split->addWidget(detailArea_, 1);

  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { showDetail(); });
  // Comes last because it builds the first view at once, which needs the list and the detail
  // area's layout in place.
  select(Section::presets);
}

std::optional<Section> MainWindow::section() const {
  QList<QListWidgetItem*> chosen = list_->selectedItems();
  if (chosen.isEmpty()) return std::nullopt;
  return static_cast<Section>(chosen.front()->data(Qt::UserRole).toInt());
}

void MainWindow::select(std::optional<Section> section) {
  // Without the blocker, the selection change would call showDetail through the signal, and the
  // call below would build the view a second time.
  QSignalBlocker quiet(list_);
  if (!section) {
    list_->clearSelection();
    // Clears the current row as well as the selection, so no row stays current when nothing is
    // chosen.
    list_->setCurrentItem(nullptr);
  } else {
    list_->setCurrentRow(static_cast<int>(*section));
  }
  showDetail();
}

void MainWindow::showDetail() {
  std::optional<Section> s = section();
  QWidget* next = nullptr;
  const FeatureViews& views = FeatureViews::shared();
  // With nothing selected the presets view is shown, although section() still reports none.
  switch (s.value_or(Section::presets)) {
    case Section::status: {
      // Made without a parent; adding it to the detail layout below gives it one, and with it an
      // owner.
      auto* scroll = new QScrollArea();
      scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      auto* panel = new Panel(model_, true);
      panel->setMaximumWidth(STATUS_MAX_WIDTH);
      scroll->setWidget(panel);
      next = scroll;
      break;
    }
    case Section::controllers:
      next = make(views.controllers, model_, Section::controllers);
      break;
    case Section::presets:
      next = make(views.presets, model_, Section::presets);
      break;
    case Section::history:
      next = make(views.history, model_, Section::history);
      break;
  }
  // Null on the first call, when there is no view to replace yet.
  if (detail_) {
    detailArea_->layout()->removeWidget(detail_);
    // Deferred so that a handler of the old view that led to this switch can still finish.
    detail_->deleteLater();
  }
  detail_ = next;
  detailArea_->layout()->addWidget(detail_);
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events can come again for an open window, as when it is restored from minimised, so the
  // model is told only when it still holds the window closed.
  if (!model_.model().windowOpen()) model_.model().setWindowOpen(true);
}

void MainWindow::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  model_.model().setWindowOpen(false);
}

}  // namespace marovek::app

// The "Track History" section: the days on the left, the chosen day's tracks on the right,
// with a button that turns the day into a Serato crate and one that shows the day's file in
// the file manager. Reloads every 10 s on the platform Clock while it exists.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/app/Model.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace marovek {
class TimerSource;
}

namespace marovek::app {

class HistoryView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double RELOAD_SECONDS = 10;

  // `bus` is where the file manager is asked to show a file (the session bus in the app).
  explicit HistoryView(Model& model, QWidget* parent = nullptr,
                       QDBusConnection bus = QDBusConnection::sessionBus());
  ~HistoryView() override;

  const std::optional<Model::HistoryDays>& info() const { return info_; }
  const std::optional<std::string>& day() const { return day_; }
  const std::vector<Model::HistoryTrack>& tracks() const { return tracks_; }
  const std::optional<std::string>& note() const { return note_; }

  // The text shown for a day name.
  QString label(const std::string& day) const;
  // Chooses a day as a click on its row does.
  void choose(const std::optional<std::string>& day);
  void createCrate();
  void showInFileManager();

  QListWidget* list() const { return list_; }
  QTableWidget* table() const { return table_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* countLabel() const { return count_; }
  QLabel* noteLabel() const { return noteLabel_; }
  QLabel* emptyLabel() const { return empty_; }
  QPushButton* crateButton() const { return crate_; }
  QPushButton* showButton() const { return show_; }

 private:
  void reload();
  void loadTracks(const std::string& day);
  void refresh();

  Model& model_;
  QDBusConnection bus_;
  std::optional<Model::HistoryDays> info_;
  std::optional<std::string> day_;
  std::vector<Model::HistoryTrack> tracks_;
  std::optional<std::string> note_;
  std::shared_ptr<TimerSource> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool syncing_ = false;

  QListWidget* list_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  QLabel* noteLabel_ = nullptr;
  QPushButton* crate_ = nullptr;
  QPushButton* show_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* empty_ = nullptr;
};

// A day name the core writes: yyyy-MM-dd in ASCII digits.
bool isDayName(const std::string& day);

}  // namespace marovek::app

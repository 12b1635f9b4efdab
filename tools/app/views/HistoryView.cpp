/*
 * Shows the days with recorded tracks on the left and the chosen day's tracks on the right, and
 * keeps both up to date by polling the model. Replies and clicks only change the stored days,
 * chosen day, tracks or note, and refresh() then brings the widgets in line with them. Model
 * replies arrive later, so each callback first checks that the view still exists, and track
 * replies also check that their day is still chosen. refresh() raises syncing_ while it edits the
 * list, so its own changes are not taken for clicks.
 */
#include "tools/app/views/HistoryView.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "tools/app/views/ViewBits.h"

namespace marovek::app {
namespace {

// Opens a local folder (absolute path only) as a file URL: no shell, no command line.
void openFolder(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(q(dir)));
}

}  // namespace

// Checks the shape only: ten characters, dashes at positions 4 and 7, digits elsewhere. A
// thirteenth month passes, but a slash or a dot cannot, so the name cannot lead out of the folder
// it is appended to.
bool isDayName(const std::string& day) {
  if (day.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? day[i] != '-' : (day[i] < '0' || day[i] > '9')) return false;
  }
  return true;
}

HistoryView::HistoryView(Model& model, QWidget* parent, QDBusConnection bus)
    : QWidget(parent), model_(model), bus_(std::move(bus)) {
  auto* split = new QSplitter(Qt::Horizontal, this);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(split);

  list_ = new QListWidget;
  list_->setMinimumWidth(160);
  list_->setMaximumWidth(220);
  split->addWidget(list_);
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (syncing_ || !item) return;
    // The item's text is a label for people, so the day name itself is read from UserRole, where
    // refresh() put it.
    choose(item->data(Qt::UserRole).toString().toStdString());
  });

  auto* right = new QWidget;
  auto* col = new QVBoxLayout(right);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(10);
  auto* header = new QHBoxLayout;
  title_ = plainLabel();
  title_->setFont(viewFont(22, QFont::Bold));
  count_ = plainLabel();
  makeSecondary(count_);
  noteLabel_ = plainLabel();
  noteLabel_->setFont(viewFont(11));
  makeSecondary(noteLabel_);
  crate_ = new QPushButton("Create Serato Crate");
  show_ = new QPushButton("Show in File Manager");
  header->addWidget(title_);
  header->addWidget(count_);
  header->addStretch(1);
  header->addWidget(noteLabel_);
  header->addWidget(crate_);
  header->addWidget(show_);
  col->addLayout(header);
  connect(crate_, &QPushButton::clicked, this, [this] { createCrate(); });
  connect(show_, &QPushButton::clicked, this, [this] { showInFileManager(); });

  body_ = new QStackedWidget;
  table_ = new QTableWidget(0, 7);
  table_->setHorizontalHeaderLabels({"Time", "Deck", "Artist", "Title", "BPM", "Track BPM", "Key"});
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSortingEnabled(false);
  table_->verticalHeader()->hide();
  QHeaderView* h = table_->horizontalHeader();
  for (auto [column, width] : {std::pair{0, 70}, {1, 40}, {4, 55}, {5, 70}, {6, 45}}) {
    h->setSectionResizeMode(column, QHeaderView::Fixed);
    h->resizeSection(column, width);
  }
  h->setSectionResizeMode(2, QHeaderView::Stretch);
  h->setSectionResizeMode(3, QHeaderView::Stretch);
  empty_ = plainLabel();
  empty_->setAlignment(Qt::AlignCenter);
  makeSecondary(empty_);
  body_->addWidget(table_);
  body_->addWidget(empty_);
  col->addWidget(body_, 1);
  split->addWidget(right);
  split->setStretchFactor(1, 1);
  split->setChildrenCollapsible(false);

  // The timer has no interval of its own here: reload() sets the next run each time. The first
  // reload() is called directly below, after refresh() has drawn the empty state.
  timer_ = TimerSource::make(Queue::main(), [this] { reload(); });
  timer_->resume();
  refresh();
  reload();
}

// Callbacks still waiting hold only a weak_ptr to alive_; it expires with this object, and they
// return without touching it.
HistoryView::~HistoryView() {
  *alive_ = false;
  syncing_ = true;  // the list goes after this object
  timer_->cancel();
}

QString HistoryView::label(const std::string& day) const {
  if (info_ && day == info_->today) return "Tonight";
  // A name of the right shape can still be no real date, such as one with month 13; it is then
  // shown unchanged.
  QDate date = isDayName(day) ? QDate::fromString(q(day), "yyyy-MM-dd") : QDate();
  if (!date.isValid()) return q(day);
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(date, "ddd, d MMM yyyy");
}

// One polling round: fetch the days, choose the first if none is chosen, then fetch the chosen
// day's tracks. The next round is scheduled only when the last reply is in, so rounds never
// overlap however slow the replies are.
void HistoryView::reload() {
  std::weak_ptr<bool> alive = alive_;
  model_.historyDays([this, alive](std::optional<Model::HistoryDays> info) {
    if (alive.expired()) return;
    info_ = std::move(info);
    if (!day_ && info_ && !info_->days.empty()) {
      choose(info_->days.front());
    }
    refresh();
    auto next = [this] {
      timer_->schedule(std::chrono::milliseconds(int64_t(RELOAD_SECONDS * 1000)));
    };
    // With no day chosen there are no tracks to ask for, but polling has to go on so that a first
    // day can appear.
    if (!day_) return next();
    std::string day = *day_;
    model_.history(day, [this, alive, day, next](std::vector<Model::HistoryTrack> tracks) {
      if (alive.expired()) return;
      // Rows of a day that is no longer chosen are dropped.
      if (day_ == day) {
        tracks_ = std::move(tracks);
        refresh();
      }
      next();
    });
  });
}

void HistoryView::choose(const std::optional<std::string>& day) {
  if (day == day_) return;
  day_ = day;
  // The note belongs to the day that was left.
  note_.reset();
  refresh();
  if (day_) loadTracks(*day_);
}

void HistoryView::loadTracks(const std::string& day) {
  std::weak_ptr<bool> alive = alive_;
  model_.history(day, [this, alive, day](std::vector<Model::HistoryTrack> tracks) {
    // If day A is chosen and then B, a late reply for A is dropped and does not fill B's table.
    if (alive.expired() || day_ != day) return;
    tracks_ = std::move(tracks);
    refresh();
  });
}

void HistoryView::createCrate() {
  if (!day_) return;
  std::weak_ptr<bool> alive = alive_;
  model_.historyCrate(*day_, [this, alive](std::string message) {
    if (alive.expired()) return;
    note_ = std::move(message);
    refresh();
  });
}

void HistoryView::showInFileManager() {
  if (!info_) return;
  // Both come from the core's reply: only an absolute folder, and only a real day name, are
  // turned into a place to show.
  const std::string dir = info_->dir;
  if (dir.empty() || dir[0] != '/') return;
  QString file;
  // The folder is joined as it stands, so it must end in a slash for the file to be found;
  // otherwise the folder itself is opened.
  if (day_ && isDayName(*day_)) file = q(dir + *day_ + ".csv");
  if (file.isEmpty() || !QFileInfo(file).isFile()) return openFolder(dir);
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  // Asynchronous, so a slow file manager does not freeze the window; after 5000 ms without a reply
  // the call counts as failed. The lambda copies dir because a poll may replace info_ meanwhile.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [dir](QDBusPendingCallWatcher* w) {
    // No file manager on the bus: the folder opens instead.
    if (w->isError()) openFolder(dir);
    w->deleteLater();
  });
}

void HistoryView::refresh() {
  syncing_ = true;
  std::vector<std::string> days = info_ ? info_->days : std::vector<std::string>();
  // The list is rebuilt only if a day or its label differs, so most polls leave the user's scroll
  // position alone. Labels are compared too because "Tonight" moves to another day when today
  // changes.
  bool same = list_->count() == static_cast<int>(days.size());
  for (int i = 0; same && i < list_->count(); ++i)
    same = list_->item(i)->data(Qt::UserRole).toString() == q(days[size_t(i)]) &&
           list_->item(i)->text() == label(days[size_t(i)]);
  if (!same) {
    list_->clear();
    for (const std::string& d : days) {
      auto* it = new QListWidgetItem(label(d));
      it->setData(Qt::UserRole, q(d));
      list_->addItem(it);
    }
  }
  // Stays -1 if no day is chosen or the chosen one is not in the list; the selection is then
  // cleared.
  int row = -1;
  for (size_t i = 0; day_ && i < days.size(); ++i)
    if (days[i] == *day_) {
      row = int(i);
      break;
    }
  if (list_->currentRow() != row) list_->setCurrentRow(row);
  if (row < 0) list_->clearSelection();
  syncing_ = false;

  title_->setText(day_ ? label(*day_) : QString("Track History"));
  count_->setVisible(!tracks_.empty());
  count_->setText(QString::number(tracks_.size()) + " tracks");
  noteLabel_->setVisible(note_.has_value());
  noteLabel_->setText(note_ ? q(*note_) : QString());
  crate_->setEnabled(!tracks_.empty());

  if (tracks_.empty()) {
    empty_->setText(info_ && !info_->days.empty()
                        ? "No tracks on this day."
                        : "Nothing played yet. A track is added after it plays for 15 seconds.");
    body_->setCurrentWidget(empty_);
    table_->setRowCount(0);
    return;
  }
  body_->setCurrentWidget(table_);
  table_->setRowCount(static_cast<int>(tracks_.size()));
  for (size_t r = 0; r < tracks_.size(); ++r) {
    const Model::HistoryTrack& t = tracks_[r];
    // Same order as the column headers set in the constructor; the two must change together.
    const std::string* cells[] = {&t.time, &t.deck, &t.artist, &t.title, &t.bpm, &t.trackBpm, &t.key};
    for (int c = 0; c < 7; ++c) {
      // Cells from earlier rounds are reused and only missing ones created; the table owns them
      // and deletes those of rows cut off by setRowCount.
      QTableWidgetItem* item = table_->item(int(r), c);
      if (!item) {
        item = new QTableWidgetItem;
        table_->setItem(int(r), c, item);
      }
      item->setText(q(*cells[c]));
    }
  }
}

}  // namespace marovek::app

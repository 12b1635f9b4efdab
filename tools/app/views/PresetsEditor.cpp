/*
 * Builds the preset editor and moves it between viewing a stored preset and editing a copy of it.
 * Clicks change working members such as keys_, cue_ and cueNote_ and then call refresh(), which
 * writes the state into the widgets. While viewing, the shown values come from the stored preset;
 * edit() copies them into the working members and save() hands those to the model. rebuildList()
 * has to run before refresh() when the model's list changes, because refresh() reads rows_.
 * Replies from the model may come late, so they check that the editor still exists, and detection
 * also checks its round number.
 */
#include "tools/app/views/PresetsEditor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QStyle>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "tools/app/views/MacPiano.h"
#include "tools/app/views/ViewBits.h"

namespace marovek::app {
namespace {

constexpr int FILE_ROLE = Qt::UserRole;
constexpr int SUBTITLE_ROLE = Qt::UserRole + 1;

// A list row: the title, then the subtitle smaller and secondary; both plain text.
class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // With the text blanked, the style draws only the row's background and selection; both lines
    // of text are then drawn over it.
    o.text.clear();
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &o, p, w);
    QRectF r = QRectF(option.rect).adjusted(6, 3, -6, -3);
    bool sel = option.state & QStyle::State_Selected;
    QColor main = option.palette.color(sel ? QPalette::HighlightedText : QPalette::Text);
    QColor second = sel ? main : option.palette.color(QPalette::PlaceholderText);
    // The painter is shared with the other rows, so the font and pen set here must not leak out.
    p->save();
    p->setFont(viewFont(13));
    p->setPen(main);
    QString title = index.data(Qt::DisplayRole).toString();
    p->drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                QFontMetrics(p->font()).elidedText(title, Qt::ElideRight, int(r.width())));
    p->setFont(viewFont(11));
    p->setPen(second);
    QString sub = index.data(SUBTITLE_ROLE).toString();
    p->drawText(r, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                QFontMetrics(p->font()).elidedText(sub, Qt::ElideRight, int(r.width())));
    p->restore();
  }
  // One size for all rows, which setUniformItemSizes() relies on. Of the 40 pixels, paint() takes
  // 3 off the top and bottom, leaving 34 for the two lines.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {200, 40};
  }
};

QString cueButtonStyle(int slot, bool shown) {
  Rgb c = slotColor(slot);
  QString fill = QString("rgba(%1,%2,%3,%4)").arg(c.r).arg(c.g).arg(c.b).arg(shown ? 1.0 : 0.3);
  // The button that is not shown keeps a transparent border of the same width, so its number does
  // not move when the choice changes.
  QString border = shown ? "2px solid rgba(0,0,0,0.8)" : "2px solid transparent";
  return QString("QPushButton{color:white;background:%1;border:%2;border-radius:5px;}")
      .arg(fill, border);
}

}  // namespace

NoteButton::NoteButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(36, 32);
  setCursor(Qt::PointingHandCursor);
}

// Without a percent the name is centred alone; with one, paintEvent() stacks the two lines.
void NoteButton::set(const QString& name, const std::optional<QString>& percent,
                     const QColor& fill, const QColor& text) {
  name_ = name;
  percent_ = percent;
  fill_ = fill;
  text_ = text;
  update();
}

void NoteButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath plate;
  plate.addRoundedRect(QRectF(rect()), 5, 5);
  p.fillPath(plate, fill_);
  p.setPen(text_);
  QFont nameFont = viewFont(12, QFont::DemiBold);
  if (!percent_) {
    p.setFont(nameFont);
    p.drawText(rect(), Qt::AlignCenter, name_);
    return;
  }
  QFont pctFont = viewFont(9, QFont::DemiBold);
  int h1 = QFontMetrics(nameFont).height(), h2 = QFontMetrics(pctFont).height();
  // Centres both lines as one block: with heights of 16 and 12 in a button 32 high, the name
  // starts at 2 and the percent at 18.
  int top = (height() - h1 - h2) / 2;
  p.setFont(nameFont);
  p.drawText(QRect(0, top, width(), h1), Qt::AlignCenter, name_);
  p.setFont(pctFont);
  p.drawText(QRect(0, top + h1, width(), h2), Qt::AlignCenter, *percent_);
}

// Acts on release inside the button, so dragging off it before letting go cancels the click.
void NoteButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled() &&
      clicked)
    clicked();
}

PresetsEditor::OpenPanel PresetsEditor::audioFilePanel() {
  return [](QWidget* parent) -> std::optional<QString> {
    QString path = QFileDialog::getOpenFileName(
        parent, "Choose a track from your Serato library", QString(),
        "Audio files (*.mp3 *.m4a *.aac *.mp4 *.aif *.aiff *.wav *.flac *.ogg *.alac)");
    // The dialog returns an empty path when it is cancelled; addTrack() takes nullopt as nothing
    // chosen.
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
}

PresetsEditor::PresetsEditor(Model& model, QWidget* parent, OpenPanel panel)
    : QWidget(parent), model_(model), panel_(panel ? std::move(panel) : audioFilePanel()) {
  auto* split = new QSplitter(Qt::Horizontal, this);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(split);
  auto* left = new QWidget;
  left->setMinimumWidth(240);
  left->setMaximumWidth(360);
  buildLeft(left);
  auto* right = new QWidget;
  buildEditor(right);
  // The editor fits the main window at its opening size: the piano narrows with it, and what
  // cannot narrow (the editing tools' rows) scrolls rather than widen the window.
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(right);
  scroll->setMinimumWidth(EDITOR_MIN_WIDTH);
  split->addWidget(left);
  split->addWidget(scroll);
  split->setStretchFactor(1, 1);
  split->setSizes({280, 620});
  split->setChildrenCollapsible(false);

  // The first call creates rows_, from which the initial selection is taken; the second one
  // highlights that row.
  rebuildList();
  // Shown with nothing selected: the first row, if there is one. Rows that arrive later
  // select nothing by themselves.
  if (!rows_->items().empty()) selected_ = std::string(rows_->items().front().file);
  rebuildList();
  refresh();
}

PresetsEditor::~PresetsEditor() {
  // Going away ends editing: a key still held on the piano is let go in Serato as well.
  editing_ = false;
  midi_.stop();
  // The children go after this object: nothing of theirs may call back into it.
  syncingList_ = true;
  piano_->onDown = nullptr;
  piano_->onUp = nullptr;
  piano_->setEnabledKeys({});
}

void PresetsEditor::buildLeft(QWidget* left) {
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(0, 0, 0, 8);
  list_ = new QListWidget;
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setUniformItemSizes(true);
  col->addWidget(list_, 1);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  col->addWidget(line);
  addButton_ = new QPushButton("Add Track\u2026");
  col->addWidget(addButton_, 0, Qt::AlignLeft);
  connect(addButton_, &QPushButton::clicked, this, [this] { addTrack(); });
  // Clearing the list and moving the current row in code emit this signal as well. syncingList_
  // filters those out, and a null item means that no row is current.
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (syncingList_ || !item) return;
    select(item->data(FILE_ROLE).toString().toStdString());
  });
}

void PresetsEditor::buildEditor(QWidget* pane) {
  auto* outer = new QVBoxLayout(pane);
  outer->setContentsMargins(0, 0, 0, 0);
  // refresh() picks the page by number, so the hint must be added first (0) and the editor second
  // (1).
  pages_ = new QStackedWidget;
  outer->addWidget(pages_);

  auto* empty = plainLabel("Choose a track on the left, or load one into a deck in Serato.");
  empty->setObjectName("empty");
  empty->setAlignment(Qt::AlignCenter);
  makeSecondary(empty);
  pages_->addWidget(empty);

  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(10);
  pages_->addWidget(page);

  // Header.
  title_ = plainLabel();
  // The object names in this method are what label() searches by; renaming one breaks its lookup.
  title_->setObjectName("title");
  title_->setFont(viewFont(20, QFont::DemiBold));
  // The width the title asks for is ignored, so a long one cannot widen the page.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  col->addWidget(title_);
  auto* line2 = new QHBoxLayout;
  keyLabel_ = plainLabel();
  keyLabel_->setObjectName("key");
  deckLabel_ = plainLabel();
  deckLabel_->setObjectName("deck");
  QPalette green = deckLabel_->palette();
  green.setColor(QPalette::WindowText, QColor(0, 160, 0));
  deckLabel_->setPalette(green);
  pathLabel_ = new ElidedLabel;
  pathLabel_->setObjectName("path");
  pathLabel_->setFont(viewFont(11));
  makeSecondary(pathLabel_);
  line2->addWidget(keyLabel_);
  line2->addWidget(deckLabel_);
  line2->addWidget(pathLabel_, 1);
  col->addLayout(line2);

  // Tools (only while editing): cue note, focus, detection, the key filter.
  tools_ = new QWidget;
  auto* tcol = new QVBoxLayout(tools_);
  tcol->setContentsMargins(0, 0, 0, 0);
  tcol->setSpacing(8);
  auto* row1 = new QHBoxLayout;
  row1->setSpacing(4);
  auto* cueNoteText = plainLabel("Cue note");
  cueNoteText->setFixedWidth(60);
  makeSecondary(cueNoteText);
  row1->addWidget(cueNoteText);
  // Buttons are stored in order of n, so refresh() and noteButton() can use the note number 0 to
  // 11 as the index.
  for (int n = 0; n < 12; ++n) {
    auto* b = new NoteButton;
    b->clicked = [this, n] { chooseNote(n); };
    noteButtons_.push_back(b);
    row1->addWidget(b);
  }
  row1->addStretch(1);
  tcol->addLayout(row1);
  auto* row2 = new QHBoxLayout;
  row2->setSpacing(8);
  row2->addSpacing(60);
  auto* segments = new QWidget;
  segments->setFixedWidth(190);
  segments->setToolTip("What to listen to: drums are removed, then the root tone is searched in this range");
  auto* seg = new QHBoxLayout(segments);
  seg->setContentsMargins(0, 0, 0, 0);
  seg->setSpacing(0);
  focusGroup_ = new QButtonGroup(this);
  focusGroup_->setExclusive(true);
  for (auto [text, value] : {std::pair{"All", "all"}, {"Bass", "bass"}, {"Melody", "melody"}}) {
    auto* b = new QPushButton(text);
    b->setCheckable(true);
    b->setProperty("value", QString(value));
    b->setChecked(focus_ == value);
    focusGroup_->addButton(b);
    seg->addWidget(b);
    // Connected to clicked, which the setChecked() calls in refresh() do not emit; a toggled
    // signal would lead back into refresh(). The value is copied into a string that the lambda
    // owns. The check box below relies on the same difference.
    connect(b, &QPushButton::clicked, this, [this, v = std::string(value)] {
      focus_ = v;
      refresh();
    });
  }
  row2->addWidget(segments);
  detectButton_ = new QPushButton("Detect");
  detectButton_->setToolTip("Listens to the hot cue and suggests up to three notes");
  connect(detectButton_, &QPushButton::clicked, this, [this] {
    if (selected_) detect(*selected_);
  });
  row2->addWidget(detectButton_);
  inKeyBox_ = new QCheckBox("In key only");
  connect(inKeyBox_, &QCheckBox::clicked, this, [this](bool on) {
    inKey_ = on;
    refresh();
  });
  row2->addWidget(inKeyBox_);
  auto* noNote = new QPushButton("No note");
  // The key filter goes off together with the note, because refresh() disables its box when there
  // is no cue note and it could not be unticked there.
  connect(noNote, &QPushButton::clicked, this, [this] {
    cueNote_.reset();
    inKey_ = false;
    refresh();
  });
  row2->addWidget(noNote);
  row2->addStretch(1);
  playsLabel_ = plainLabel();
  playsLabel_->setObjectName("plays");
  playsLabel_->setFont(viewFont(11));
  makeSecondary(playsLabel_);
  row2->addWidget(playsLabel_);
  tcol->addLayout(row2);
  col->addWidget(tools_);

  // The piano.
  piano_ = new MacPiano;
  piano_->setFixedHeight(170);
  pianoOpacity_ = new QGraphicsOpacityEffect(piano_);
  piano_->setGraphicsEffect(pianoOpacity_);
  // Set once: pianoKeyEnabled() reads the current state at each call, so a change of filter only
  // needs a repaint.
  piano_->setEnabledKeys([this](int i) { return pianoKeyEnabled(i); });
  piano_->onDown = [this](int i) { onDown(i); };
  piano_->onUp = [this](int i) { onUp(i); };
  col->addWidget(piano_);

  // Hot cues.
  auto* cues = new QHBoxLayout;
  cues->addWidget(plainLabel("Hot cue"));
  // Slots count from 0 and the labels from 1, so the button reading "1" chooses slot 0.
  for (int i = 0; i < 8; ++i) {
    auto* b = new QPushButton(QString::number(i + 1));
    b->setFixedSize(40, 28);
    connect(b, &QPushButton::clicked, this, [this, i] { chooseCue(i); });
    cueButtons_.push_back(b);
    cues->addWidget(b);
  }
  cues->addStretch(1);
  col->addLayout(cues);

  // Buttons: editing or viewing.
  editingButtons_ = new QWidget;
  auto* eb = new QHBoxLayout(editingButtons_);
  eb->setContentsMargins(0, 0, 0, 0);
  saveButton_ = new QPushButton("Save");
  saveButton_->setDefault(true);
  connect(saveButton_, &QPushButton::clicked, this, [this] {
    if (selected_) save(*selected_, keys_);
  });
  auto* cancelButton = new QPushButton("Cancel");
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
  clearButton_ = new QPushButton("Clear Notes");
  // Empties only the working copy. The stored preset stays until a save, and the hot cue and its
  // note are kept.
  connect(clearButton_, &QPushButton::clicked, this, [this] {
    keys_.clear();
    refresh();
  });
  deleteButton_ = new QPushButton("Delete Preset");
  deleteButton_->setStyleSheet("QPushButton:enabled{color:rgb(204,0,0);}");
  // An empty key set is how save() is told to delete. The Save button cannot send one, since
  // refresh() disables it while keys_ is empty.
  connect(deleteButton_, &QPushButton::clicked, this, [this] {
    if (selected_) save(*selected_, {});
  });
  // Command-S and Escape, while their buttons can be pressed.
  auto* saveKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  // Testing the button alone is not enough: keys_ survives the end of editing, so Save can be
  // enabled while it is hidden.
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (editing_ && saveButton_->isEnabled()) saveButton_->click();
  });
  auto* cancelKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(cancelKey, &QShortcut::activated, this, [this, cancelButton] {
    if (editing_) cancelButton->click();
  });
  eb->addWidget(saveButton_);
  eb->addWidget(cancelButton);
  eb->addWidget(clearButton_);
  eb->addSpacing(24);
  eb->addWidget(deleteButton_);
  eb->addStretch(1);
  col->addWidget(editingButtons_);

  viewingButtons_ = new QWidget;
  auto* vb = new QHBoxLayout(viewingButtons_);
  vb->setContentsMargins(0, 0, 0, 0);
  auto* editButton = new QPushButton("Edit");
  editButton->setDefault(true);
  connect(editButton, &QPushButton::clicked, this, [this] { edit(); });
  viewingText_ = plainLabel();
  viewingText_->setObjectName("viewing");
  vb->addWidget(editButton);
  vb->addWidget(viewingText_);
  vb->addStretch(1);
  col->addWidget(viewingButtons_);

  noteLabel_ = plainLabel();
  noteLabel_->setObjectName("note");
  noteLabel_->setFont(viewFont(11));
  makeSecondary(noteLabel_);
  col->addWidget(noteLabel_);
  col->addStretch(1);
}

// A new list may arrive during editing. The working keys, cue and note are untouched by it, since
// refresh() shows them instead of the stored ones.
void PresetsEditor::modelChanged(const QString& property) {
  if (property != "presetList") return;
  rebuildList();
  refresh();
}

void PresetsEditor::rebuildList() {
  // The rows point into the model's list, which stays as it is while held, and into the added
  // tracks, which only grow: new rows only for a new list or a new added track.
  std::shared_ptr<const std::optional<PresetList>> list = model_.sharedPresetList();
  // The list is compared by pointer, so a new object with equal contents also gives new rows. The
  // comparison of items below then leaves the widgets alone if nothing visible changed, which
  // keeps the scroll position.
  const bool rebuilt = !rows_ || list != presets_ || extra_.size() != rowsExtra_;
  bool same = true;
  if (rebuilt) {
    // The old rows and their list live until the new rows are compared with them.
    std::unique_ptr<PresetRows> old = std::move(rows_);
    std::shared_ptr<const std::optional<PresetList>> oldList = std::move(presets_);
    presets_ = std::move(list);
    rows_ = std::make_unique<PresetRows>(*presets_, extra_);
    rowsExtra_ = extra_.size();
    // On the first run there are no old rows, so same becomes false and the list is filled.
    same = old && old->items() == rows_->items();
  }
  // The calls up to the reset of this flag can change the current item. Without the flag, the
  // handler would pass a row the user did not pick to select(), which ends editing.
  syncingList_ = true;
  if (!same) {
    list_->clear();
    for (const TrackItem& t : rows_->items()) {
      auto* it = new QListWidgetItem(q(t.title));
      it->setData(FILE_ROLE, q(t.file));
      it->setData(SUBTITLE_ROLE, q(t.subtitle()));
      list_->addItem(it);
    }
  }
  // The row of the selected path is highlighted; a path no longer listed stays selected with
  // no row highlighted.
  int row = selected_ ? rows_->rowOf(*selected_) : -1;
  if (row >= 0) {
    if (list_->currentRow() != row) list_->setCurrentRow(row);
  } else {
    list_->setCurrentRow(-1);
    list_->clearSelection();
  }
  syncingList_ = false;
}

void PresetsEditor::select(const std::optional<std::string>& path) {
  // Choosing the track that is already selected must not end an edit of it.
  if (path == selected_) return;
  selected_ = path;
  // Has to come before refresh(), which would otherwise show the previous track's working keys
  // under the new title.
  endEditing();
  rebuildList();
  refresh();
}

// Advancing the round makes an answer still on its way fail the check in detect(). The working
// members are left as they are and nothing is redrawn; callers refresh afterwards.
void PresetsEditor::endEditing() {
  editing_ = false;
  ++detectRound_;
  midi_.stop();
}

// Decks count from 0. No value means that nothing is selected, there are no rows yet or the track
// is not in a deck.
std::optional<int> PresetsEditor::deckOfSelected() const {
  return selected_ && rows_ ? rows_->deckOf(*selected_) : std::nullopt;
}

const PresetList::Item* PresetsEditor::selectedPreset() const {
  return selected_ ? rows_->preset(*selected_) : nullptr;
}

// The working set while editing, otherwise the stored one; a track without a preset gives an empty
// set.
std::set<int> PresetsEditor::shownKeys() const {
  if (editing_) return keys_;
  std::set<int> out;
  if (const PresetList::Item* p = selectedPreset())
    for (int64_t k : p->k) out.insert(static_cast<int>(k));
  return out;
}

int PresetsEditor::shownCue() const {
  if (editing_) return cue_;
  const PresetList::Item* p = selectedPreset();
  // A stored slot outside 0 to 7 is pulled to the nearest end, so 9 shows as 7 and -1 as 0. This
  // keeps the index within the eight cue buttons.
  return p ? static_cast<int>(std::clamp<int64_t>(p->c, 0, 7)) : 0;
}

std::optional<int> PresetsEditor::shownNote() const {
  if (editing_) return cueNote_;
  const PresetList::Item* p = selectedPreset();
  // Unlike the cue, a note out of range is dropped rather than clamped: 12 counts as no note, not
  // as 11.
  if (!p || !p->n || *p->n < 0 || *p->n > 11) return std::nullopt;
  return static_cast<int>(*p->n);
}

// The filter applies only while editing. Where inScale() has no answer, the key stays enabled.
bool PresetsEditor::pianoKeyEnabled(int i) const {
  if (!editing_ || !inKey_) return true;
  return piano_->piano().inScale(i).value_or(true);
}

// Rewrites the widgets from the current state, so it can be called after any change without saying
// what changed. With no selection it stops early, and the hidden page keeps its old contents.
void PresetsEditor::refresh() {
  pages_->setCurrentIndex(selected_ ? 1 : 0);
  list_->setEnabled(!editing_);
  addButton_->setEnabled(!editing_);
  if (!selected_) return;
  const std::string& path = *selected_;
  const PresetList::Item* stored = rows_->preset(path);
  std::optional<int> deck = rows_->deckOf(path);
  std::string key = rows_->keyText(path);

  title_->setText(q(rows_->title(path)));
  keyLabel_->setVisible(!key.empty());
  keyLabel_->setText(q("Key " + key));
  deckLabel_->setVisible(deck.has_value());
  // Deck 0 is shown as DECK 1.
  if (deck) deckLabel_->setText("Loaded in DECK " + QString::number(*deck + 1));
  pathLabel_->setFullText(q(path));

  // This one object names the note buttons, tells whether there is a scale to filter by and is
  // then handed to the piano, so the three agree.
  Piano piano(shownNote(), key);
  tools_->setVisible(editing_);
  if (editing_) {
    std::optional<int> best = bestSuggestion(suggested_);
    QColor primary = palette().color(QPalette::WindowText);
    for (int n = 0; n < 12; ++n) {
      auto s = suggested_.find(n);
      bool chosen = cueNote_ == n;
      std::optional<QString> pct;
      if (s != suggested_.end()) pct = q(percentText(s->second));
      // The chosen note takes the hot cue's colour even if it was suggested, and keeps its
      // percent. Other suggestions are orange, stronger for the best, and the rest are faint. With
      // note 9 chosen and 2 (best) and 5 suggested, 9 has the cue colour, 2 is orange at 0.9 and 5
      // at 0.5.
      QColor fill;
      if (chosen)
        fill = toQColor(slotColor(cue_));
      else if (s == suggested_.end()) {
        fill = primary;
        fill.setAlphaF(0.08f);
      } else {
        fill = QColor(255, 149, 0);
        fill.setAlphaF(best == n ? 0.9f : 0.5f);
      }
      QColor text = chosen || s != suggested_.end() ? QColor(Qt::white) : primary;
      noteButtons_[static_cast<size_t>(n)]->set(q(piano.noteName(n)), pct, fill, text);
    }
    for (QAbstractButton* b : focusGroup_->buttons())
      b->setChecked(b->property("value").toString() == q(focus_));
    detectButton_->setText(detectState_ ? q(*detectState_) : QString("Detect"));
    inKeyBox_->setChecked(inKey_);
    // Filtering needs both a scale and a cue note.
    inKeyBox_->setEnabled(piano.scale.has_value() && cueNote_.has_value());
    inKeyBox_->setToolTip(piano.scale ? "Grey out notes outside the track key"
                                      : "The track has no key in its tags");
    playsLabel_->setText(deck ? "Keys play the deck in Serato"
                              : "Load this track into a deck to hear it");
  }

  int cue = shownCue();
  piano_->setPiano(piano);
  piano_->setSelection(shownKeys());
  piano_->setColor(toQColor(slotColor(cue)));
  piano_->setEditable(editing_);
  // Half faded only when viewing a track without a preset; editing one shows the piano at full
  // strength.
  pianoOpacity_->setOpacity(editing_ || stored ? 1.0 : 0.5);
  piano_->update();
  for (int i = 0; i < 8; ++i) {
    QPushButton* b = cueButtons_[static_cast<size_t>(i)];
    b->setStyleSheet(cueButtonStyle(i, i == cue));
    b->setEnabled(editing_);
  }

  editingButtons_->setVisible(editing_);
  viewingButtons_->setVisible(!editing_);
  saveButton_->setEnabled(!keys_.empty());
  clearButton_->setEnabled(!keys_.empty());
  // Depends on the stored preset and not on keys_, so a preset can still be deleted after Clear
  // Notes.
  deleteButton_->setEnabled(stored != nullptr);
  viewingText_->setText(stored ? "Click Edit to change notes, the hot cue or its note."
                               : "No preset for this track yet.");
  // The label is reused between tracks, so the secondary colour set for a track without a preset
  // has to be undone here.
  if (stored)
    viewingText_->setPalette(palette());
  else
    makeSecondary(viewingText_);
  noteLabel_->setVisible(note_.has_value());
  noteLabel_->setText(note_ ? q(*note_) : QString());
}

void PresetsEditor::edit() {
  if (!selected_) return;
  const PresetList::Item* p = rows_->preset(*selected_);
  // Starts from the stored preset, which discards what a cancelled edit left behind. The cue and
  // note get the same range checks as in shownCue() and shownNote(), so the display does not jump
  // when editing begins.
  keys_.clear();
  if (p)
    for (int64_t k : p->k) keys_.insert(static_cast<int>(k));
  cue_ = p ? static_cast<int>(std::clamp<int64_t>(p->c, 0, 7)) : 0;
  cueNote_ = p && p->n && *p->n >= 0 && *p->n <= 11 ? std::optional<int>(int(*p->n)) : std::nullopt;
  inKey_ = false;
  suggested_.clear();
  detectState_.reset();
  note_.reset();
  editing_ = true;
  ++detectRound_;
  // Only decks 1 to 4 have channels in the installed mapping.
  if (std::optional<int> d = deckOfSelected(); d && *d >= 0 && *d <= 3) midi_.start();
  refresh();
}

// Nothing has to be restored: once editing_ is false, the shown values come from the stored preset
// again.
void PresetsEditor::cancel() {
  endEditing();
  refresh();
}

// Suggestions belong to the hot cue that was listened to, so they are cleared, and the new round
// also drops an answer still on its way for the earlier cue.
void PresetsEditor::chooseCue(int slot) {
  if (!editing_) return;
  cue_ = slot;
  suggested_.clear();
  detectState_.reset();
  ++detectRound_;
  refresh();
}

// Works as a toggle: with 5 chosen, clicking 5 again leaves no note, and that also switches off
// the key filter.
void PresetsEditor::chooseNote(int pc) {
  if (cueNote_ == pc)
    cueNote_.reset();
  else
    cueNote_ = pc;
  if (!cueNote_) inKey_ = false;
  refresh();
}

void PresetsEditor::onDown(int i) {
  if (!editing_) return;
  // erase() returns 0 for a key that was not in the set, so a press toggles it: from {0, 4},
  // pressing 4 leaves {0} and pressing 7 gives {0, 4, 7}. The keyDown() below is sent in both
  // cases.
  if (!keys_.erase(i)) keys_.insert(i);
  if (std::optional<int> d = deckOfSelected()) midi_.keyDown(*d, i, cue_);
  refresh();
}

// The key number is not needed: keyUp() takes the deck and the cue, and the piano holds one key at
// a time.
void PresetsEditor::onUp(int /*i*/) {
  if (std::optional<int> d = deckOfSelected()) midi_.keyUp(*d, cue_);
}

// An empty set means deletion and changes the messages. Only a success ends editing; after a
// refusal or no answer, the working copy and the editing mode stay, so the user can try again.
void PresetsEditor::save(const std::string& file, std::set<int> keys) {
  std::set<int64_t> k(keys.begin(), keys.end());
  std::optional<int64_t> n = cueNote_ ? std::optional<int64_t>(*cueNote_) : std::nullopt;
  // The reply may come after this widget is destroyed; the pointer is then null and the reply is
  // ignored.
  QPointer<PresetsEditor> self(this);
  model_.savePreset(
      file, k, cue_, n,
      [self, deleted = keys.empty()](bool ok, std::optional<std::string> refused) {
        if (!self) return;
        if (ok) {
          self->note_ = deleted ? "Preset deleted."
                                : "Saved. If this track is in a deck, the phone already has it.";
          self->endEditing();
        } else if (refused) {
          // The core answered but did not keep it: the edits stay for another try.
          self->note_ = (deleted ? "Not deleted: " : "Not saved: ") + *refused;
        } else {
          self->note_ = "Could not reach the helper.";
        }
        // Runs before refresh() so that the stored preset it reads comes from the list the model
        // holds by now.
        self->rebuildList();
        self->refresh();
      });
}

void PresetsEditor::detect(const std::string& file) {
  // Set before the request, so that even an immediate reply has the last word on the button's
  // text.
  detectState_ = "Listening\u2026";
  refresh();
  QPointer<PresetsEditor> self(this);
  // The round at the time of asking. chooseCue(), edit() and endEditing() advance it, so an answer
  // asked for in round 4 is dropped once the round is 5.
  uint64_t round = detectRound_;
  model_.detect(file, cue_, focus_, [self, round](Suggestions result) {
    // An answer for another hot cue, or after editing ended, is dropped.
    if (!self || self->detectRound_ != round) return;
    self->suggested_ = std::move(result);
    if (self->suggested_.empty())
      self->detectState_ = "No cue position";
    else
      self->detectState_.reset();
    self->refresh();
  });
}

void PresetsEditor::addTrack() {
  // Adding a track selects it, which would end the edit and lose its changes.
  if (editing_) return;
  std::optional<QString> chosen = panel_(this);
  if (!chosen || chosen->isEmpty()) return;
  std::string path = chosen->toStdString();
  // Leaves an entry that already exists alone, so adding a track twice does not blank its key. A
  // new one has an empty key until trackKey() answers.
  extra_.try_emplace(path, "");
  selected_.reset();  // so that select() sees a change even for the selected path
  select(path);
  QPointer<PresetsEditor> self(this);
  model_.trackKey(path, [self, path](std::string key) {
    if (!self) return;
    // Stored by path, so the key reaches its own track even if another one has been selected
    // meanwhile.
    self->extra_[path] = std::move(key);
    self->rebuildList();
    self->refresh();
  });
}

// Compares the text shown at the moment, so the detect button is not found as "Detect" while it
// shows a state. Gives the first match, or null.
QPushButton* PresetsEditor::button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// at() throws std::out_of_range for a slot outside 0 to 7; a negative one becomes a huge index and
// throws too. noteButton() does the same outside 0 to 11.
QAbstractButton* PresetsEditor::cueButton(int slot) const {
  return cueButtons_.at(static_cast<size_t>(slot));
}

NoteButton* PresetsEditor::noteButton(int pc) const {
  return noteButtons_.at(static_cast<size_t>(pc));
}

// Takes the lower-case value, such as "bass", not the text on the button; an unknown value gives
// null.
QAbstractButton* PresetsEditor::focusButton(const QString& value) const {
  for (QAbstractButton* b : focusGroup_->buttons())
    if (b->property("value").toString() == value) return b;
  return nullptr;
}

// Searches by the object names set in buildEditor(), such as "title" or "plays", and gives null
// for an unknown name.
QLabel* PresetsEditor::label(const QString& name) const { return findChild<QLabel*>(name); }

}  // namespace marovek::app

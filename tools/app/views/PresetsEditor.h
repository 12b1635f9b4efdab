// The "Zozuv Ozaz Presets" section: tracks on the left (in the decks, with a preset, added by
// the user), the editor of the selected one on the right with its tools, piano and hot cues.
// It follows the model's preset list and sends edits through the model; while a track that is
// in a deck is edited, the piano plays that deck in Serato through the app's MIDI source.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/app/MidiOut.h"
#include "tools/app/Model.h"
#include "tools/app/PresetRows.h"
#include "tools/app/Suggestions.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QGraphicsOpacityEffect;

namespace marovek::app {

class ElidedLabel;
class MacPiano;
class NoteButton;

class PresetsEditor : public QWidget {
  Q_OBJECT

 public:
  // The editor pane's least width: with the list at its least, both fit the main window's
  // detail at the window's opening size.
  static constexpr int EDITOR_MIN_WIDTH = 480;

  // The open panel: the chosen audio file's path, or nothing. Tests replace it.
  using OpenPanel = std::function<std::optional<QString>(QWidget* parent)>;
  static OpenPanel audioFilePanel();

  explicit PresetsEditor(Model& model, QWidget* parent = nullptr, OpenPanel panel = {});
  ~PresetsEditor() override;

  // Connected to the model's change notice: the preset list drives the list and the editor.
  void modelChanged(const QString& property);

  // The view's state, for the main window's tests and this view's own.
  const std::optional<std::string>& selected() const { return selected_; }
  const PresetRows::Extra& extra() const { return extra_; }
  bool editing() const { return editing_; }
  const std::set<int>& keys() const { return keys_; }
  int cue() const { return cue_; }
  std::optional<int> cueNote() const { return cueNote_; }
  bool inKey() const { return inKey_; }
  const std::optional<std::string>& detectState() const { return detectState_; }
  const Suggestions& suggested() const { return suggested_; }
  const std::string& focus() const { return focus_; }
  const std::optional<std::string>& note() const { return note_; }
  MidiOut& midi() { return midi_; }
  const std::vector<TrackItem>& items() const { return rows_->items(); }

  // The parts a user clicks, for tests.
  QListWidget* list() const { return list_; }
  MacPiano* piano() const { return piano_; }
  QPushButton* button(const QString& text) const;
  QAbstractButton* cueButton(int slot) const;
  NoteButton* noteButton(int pc) const;
  QCheckBox* inKeySwitch() const { return inKeyBox_; }
  QAbstractButton* focusButton(const QString& value) const;
  QLabel* label(const QString& name) const;

  // Selects a track as a click on its row would (or nothing).
  void select(const std::optional<std::string>& path);
  void addTrack();

 private:
  void buildLeft(QWidget* left);
  void buildEditor(QWidget* pane);
  void rebuildList();
  void refresh();
  void edit();
  void cancel();
  void save(const std::string& file, std::set<int> keys);
  void detect(const std::string& file);
  void chooseCue(int slot);
  void chooseNote(int pc);
  void onDown(int i);
  void onUp(int i);
  void endEditing();
  // The piano's, the hot cues' and the buttons' values: stored, or being edited.
  std::set<int> shownKeys() const;
  int shownCue() const;
  std::optional<int> shownNote() const;
  // The selected track's stored preset, or none.
  const PresetList::Item* selectedPreset() const;
  std::optional<int> deckOfSelected() const;
  bool pianoKeyEnabled(int i) const;

  Model& model_;
  OpenPanel panel_;
  // The model's list the rows were made from, and how many added tracks they have.
  std::shared_ptr<const std::optional<PresetList>> presets_;
  std::unique_ptr<PresetRows> rows_;
  size_t rowsExtra_ = 0;

  std::optional<std::string> selected_;
  PresetRows::Extra extra_;
  bool editing_ = false;
  std::set<int> keys_;
  int cue_ = 0;
  std::optional<int> cueNote_;
  bool inKey_ = false;
  std::optional<std::string> detectState_;
  Suggestions suggested_;
  std::string focus_ = "melody";
  std::optional<std::string> note_;
  MidiOut midi_;
  // Bumped when a detection's answer no longer fits: another hot cue, or editing ended.
  uint64_t detectRound_ = 0;
  bool syncingList_ = false;

  QListWidget* list_ = nullptr;
  QPushButton* addButton_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* keyLabel_ = nullptr;
  QLabel* deckLabel_ = nullptr;
  ElidedLabel* pathLabel_ = nullptr;
  QWidget* tools_ = nullptr;
  std::vector<NoteButton*> noteButtons_;
  QButtonGroup* focusGroup_ = nullptr;
  QPushButton* detectButton_ = nullptr;
  QCheckBox* inKeyBox_ = nullptr;
  QLabel* playsLabel_ = nullptr;
  MacPiano* piano_ = nullptr;
  QGraphicsOpacityEffect* pianoOpacity_ = nullptr;
  std::vector<QPushButton*> cueButtons_;
  QWidget* editingButtons_ = nullptr;
  QWidget* viewingButtons_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* clearButton_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
  QLabel* viewingText_ = nullptr;
  QLabel* noteLabel_ = nullptr;
};

// One cue-note button: the note's name, the suggested share below it, on a tinted plate.
class NoteButton : public QWidget {
  Q_OBJECT

 public:
  explicit NoteButton(QWidget* parent = nullptr);
  void set(const QString& name, const std::optional<QString>& percent, const QColor& fill,
           const QColor& text);
  const QString& name() const { return name_; }
  const std::optional<QString>& percent() const { return percent_; }
  const QColor& fill() const { return fill_; }
  const QColor& textColor() const { return text_; }
  std::function<void()> clicked;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString name_;
  std::optional<QString> percent_;
  QColor fill_, text_;
};

}  // namespace marovek::app

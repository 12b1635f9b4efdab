/*
 * Builds the status panel once and then repaints it in place from the model. The constructor lays
 * out the widgets, connects to the model's change signal and fills them a first time. After that
 * each change runs apply(), which reads the model and hands its state to applyRows(),
 * applyDevices() and applyDecks(). Device and deck lines are added as needed and hidden when
 * spare, so a button keeps its place in the list. Clicks go to the model, and their effect comes
 * back through a later change. Outside the main window the panel also keeps the model's panelOpen
 * flag in step with being shown.
 */
#include "tools/app/windows/Panel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cstdio>

#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"

namespace marovek::app {

namespace {

// Changing a label only when its text differs keeps an update of an open panel cheap.
void setText(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}

// isHidden() is the widget's own flag, whereas isVisible() is also false whenever a parent is not
// shown. Testing the own flag keeps this right while the whole panel is closed.
void reveal(QWidget* w, bool on) {
  if (w->isHidden() == on) w->setVisible(on);
}

// Two names "A" and "B" give "A, B"; an empty list gives an empty string.
QString joined(const std::vector<std::string>& names) {
  QString out;
  for (const auto& n : names) {
    if (!out.isEmpty()) out += QStringLiteral(", ");
    out += qs(n);
  }
  return out;
}

QFrame* box(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName("box");
  // The selector names the object because QLabel is itself a QFrame: a plain QFrame rule would
  // paint this background on the labels inside too.
  f->setStyleSheet("QFrame#box { background: rgba(128,128,128,0.10); border-radius: 8px; }");
  // Callers add their content through f->layout(), so the box has to leave here with a layout set.
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(10, 10, 10, 10);
  l->setSpacing(6);
  return f;
}

QLabel* redCaption(const QString& text, QWidget* parent) {
  QLabel* l = label(text, Font::caption, false, parent);
  l->setWordWrap(true);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, levelColor(Level::bad));
  l->setPalette(p);
  return l;
}

}  // namespace

// The stretch between title and value pushes the value to the trailing edge. The parts are
// children of the row, so Qt deletes them with it.
Row::Row(Level level, const QString& title, const QString& value, QWidget* parent)
    : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  dot_ = new Dot(level, this);
  title_ = label(title, Font::callout, false, this);
  value_ = label(value, Font::callout, true, this);
  l->addWidget(dot_, 0, Qt::AlignVCenter);
  l->addWidget(title_);
  l->addStretch(1);
  l->addWidget(value_);
}

void Row::set(Level level, const QString& title, const QString& value) {
  dot_->setLevel(level);
  setText(title_, title);
  setText(value_, value);
}

// Pointers into one line of the device list. The widgets belong to their Qt parents, so deleting
// this struct frees none of them.
struct Panel::DeviceLine {
  QWidget* widget;
  Dot* dot;
  QLabel* name;
  QLabel* state;
  QPushButton* button;
};

// Pointers into one deck's line. The number stays, while either the "Empty" label or title and
// caption are shown beside it.
struct Panel::DeckLine {
  QWidget* widget;
  QLabel* number;
  QLabel* empty;
  QLabel* title;
  QLabel* caption;
};

// A widget that a later update touches is kept in a member. inWindow leaves out the Open Window
// and Quit buttons and keeps this panel away from panelOpen. The model is held by reference and
// used up to the destructor, so it must outlive the panel.
Panel::Panel(ModelObject& model, bool inWindow, QWidget* parent)
    : QWidget(parent), model_(model), inWindow_(inWindow) {
  setFixedWidth(WIDTH);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  headerDot_ = new Dot(Level::bad, this);
  header->addWidget(headerDot_, 0, Qt::AlignVCenter);
  header->addWidget(label("MAROVEK Remote Helper", Font::headline, false, this));
  header->addStretch(1);
  col->addLayout(header);

  // Takes the place of rows_ whenever there is no live status; apply() shows one of the two.
  notResponding_ = new QWidget(this);
  {
    auto* l = new QVBoxLayout(notResponding_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addWidget(new Row(Level::bad, "Helper", "Not responding", notResponding_));
    QLabel* hint = label("The background helper is not running. Restart it below.", Font::caption,
                         true, notResponding_);
    hint->setWordWrap(true);
    l->addWidget(hint);
  }
  col->addWidget(notResponding_);

  rows_ = new QWidget(this);
  {
    auto* l = new QVBoxLayout(rows_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    serato_ = new Row(Level::bad, "Serato DJ Pro", "", rows_);
    otherRemote_ = new Row(Level::bad, "Another Serato Remote", "", rows_);
    otherRemoteHint_ = redCaption(
        "Two Remote connections can crash Serato. Close the other one, then restart Serato.",
        rows_);
    stuck_ = new Row(Level::bad, "Serato audio", "Stuck", rows_);
    stuckHint_ = redCaption(
        "Serato's audio is stuck (often after the computer slept). Quit and reopen Serato.", rows_);
    iphone_ = new Row(Level::bad, "iPhone", "", rows_);
    mapping_ = new Row(Level::wait, QString::fromUtf8("Mapping \u201cKQ iPhone\u201d"), "", rows_);
    pads_ = new Row(Level::wait, "Pad controller", "", rows_);
    // The order here is the order on screen, each hint right under its row. The list's type is
    // spelled out because Row* and QLabel* together would not deduce to one type.
    for (QWidget* w : std::initializer_list<QWidget*>{serato_, otherRemote_, otherRemoteHint_,
                                                     stuck_, stuckHint_, iphone_, mapping_, pads_})
      l->addWidget(w);
  }
  col->addWidget(rows_);

  devicesBox_ = box(this);
  // The heading is the box's first layout item, so device lines appended later land below it.
  devicesBox_->layout()->addWidget(label("WI-FI DEVICES", Font::captionBold, true, devicesBox_));
  col->addWidget(devicesBox_);
  decksBox_ = box(this);
  col->addWidget(decksBox_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  col->addWidget(divider);

  auto* actions = new QVBoxLayout();
  actions->setSpacing(8);
  auto* first = new QHBoxLayout();
  first->setSpacing(8);
  enableMidi_ = new QPushButton("Enable iPhone MIDI", this);
  connect(enableMidi_, &QPushButton::clicked, this, [this] { model_.model().enableIPhoneMIDI(); });
  auto* restart = new QPushButton("Restart Helper", this);
  connect(restart, &QPushButton::clicked, this, [this] { model_.model().restartHelper(); });
  first->addWidget(enableMidi_);
  first->addWidget(restart);
  first->addStretch(1);
  actions->addLayout(first);
  // Only the popup offers these two, as the other panel already sits in the main window.
  if (!inWindow_) {
    auto* second = new QHBoxLayout();
    second->setSpacing(8);
    auto* open = new QPushButton(QString::fromUtf8("Open Window\u2026"), this);
    connect(open, &QPushButton::clicked, this, [] { openWindow("main"); });
    auto* quit = new QPushButton("Quit", this);
    quit->setToolTip(
        QString::fromUtf8("Quits MAROVEK Helper \u2014 the phone loses the connection to Serato"));
    connect(quit, &QPushButton::clicked, this, [] {
      // The action may not be filled in, so it is tested before the call.
      if (AppActions::shared().quit) AppActions::shared().quit();
    });
    second->addWidget(open);
    second->addStretch(1);
    second->addWidget(quit);
    actions->addLayout(second);
  }
  busy_ = label("", Font::caption, true, this);
  actions->addWidget(busy_);
  col->addLayout(actions);

  connect(&model_, &ModelObject::changed, this, [this] { apply(); });
  // The signal reports later changes only; without this first call the rows would show their
  // starting texts until one came.
  apply();
}

Panel::~Panel() {
  // Needed when the popup dies while open: by the time the base destructor hides the widget, this
  // class's hideEvent() can no longer be reached.
  if (!inWindow_ && isVisible()) model_.model().panelOpen = false;
  // Frees the structs only; their widgets go with the panel's child widgets.
  for (DeviceLine* line : deviceLines_) delete line;
  for (DeckLine* line : deckLines_) delete line;
}

void Panel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A panel in the main window leaves the flag alone, so it cannot overwrite what the popup set.
  if (!inWindow_) model_.model().panelOpen = true;
}

void Panel::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (!inWindow_) model_.model().panelOpen = false;
}

void Panel::apply() {
  const Model& m = model_.model();
  apply(m.status(), m.reachable(), m.level(), m.busy());
}

// Without a live status the rows keep their last values behind the "Not responding" block and are
// refilled before they can be read again. The header dot and the busy text are updated either way.
void Panel::apply(const std::optional<Status>& s, bool reachable, Level level,
                  const std::optional<std::string>& busy) {
  headerDot_->setLevel(level);
  bool live = s && reachable;
  reveal(notResponding_, !live);
  reveal(rows_, live);
  if (live) {
    applyRows(*s);
    // A status without a device list counts as an empty one, which hides the lines and clears the
    // list that pressDevice() reads.
    applyDevices(s->devices ? *s->devices : std::vector<Status::Device>{});
    applyDecks(s->decks);
  }
  reveal(devicesBox_, live && s->devices && !s->devices->empty());
  reveal(decksBox_, live);
  // Offered only while a cable is plugged in but its MIDI is still off.
  reveal(enableMidi_, s && s->iphone.cable && !s->iphone.midi);
  setText(busy_, busy ? qs(*busy) : QString());
  reveal(busy_, busy.has_value());
}

void Panel::applyRows(const Status& s) {
  // Paired is tested before running, so the yellow "Connecting" means running but not yet paired.
  if (s.serato.paired)
    serato_->set(Level::ok, "Serato DJ Pro", "Connected");
  else if (s.serato.running)
    serato_->set(Level::wait, "Serato DJ Pro", QString::fromUtf8("Connecting\u2026"));
  else
    serato_->set(Level::bad, "Serato DJ Pro", "Not running");

  bool other = s.serato.otherRemotes && !s.serato.otherRemotes->empty();
  if (other) otherRemote_->set(Level::bad, "Another Serato Remote", joined(*s.serato.otherRemotes));
  reveal(otherRemote_, other);
  reveal(otherRemoteHint_, other);
  // The comparison with true makes a missing value count as not stuck.
  bool stuck = s.serato.audioStuck == true;
  reveal(stuck_, stuck);
  reveal(stuckHint_, stuck);

  // The first match wins: MIDI over the cable, then Wi-Fi, then a bare cable. A phone on Wi-Fi
  // with a cable whose MIDI is off therefore reads "Wi-Fi" in green.
  if (s.iphone.midi)
    iphone_->set(Level::ok, "iPhone", "USB cable");
  else if (!s.iphone.wifi.empty())
    iphone_->set(Level::ok, "iPhone", "Wi-Fi");
  else if (s.iphone.cable)
    iphone_->set(Level::wait, "iPhone", "Cable connected, MIDI off");
  else
    iphone_->set(Level::bad, "iPhone", "Not connected");

  const QString mappingTitle = QString::fromUtf8("Mapping \u201cKQ iPhone\u201d");
  if (s.mapping.installed)
    mapping_->set(Level::ok, mappingTitle, "Installed");
  else
    mapping_->set(Level::wait, mappingTitle, "Installs when Serato quits");

  // Three cases: no value hides the row, an empty list reads "Not connected", and names are
  // listed.
  if (s.pads) {
    if (s.pads->empty())
      pads_->set(Level::wait, "Pad controller", "Not connected");
    else
      pads_->set(Level::ok, "Pad controller", joined(*s.pads));
  }
  reveal(pads_, s.pads.has_value());
}

// Trust is tested first, so a trusted device that is offline reads as allowed even if a request is
// still set. Among untrusted ones a request outranks having been asked.
std::string Panel::deviceState(const Status::Device& d) {
  if (d.trusted && d.online) return "Connected";
  if (d.trusted) return "Allowed \u00b7 offline";
  if (d.requested == true) return "Asks to connect \u2014 Allow?";
  if (d.asked) return "Confirm on the device\u2026";
  return "Not allowed";
}

Level Panel::deviceLevel(const Status::Device& d) {
  if (!d.trusted) return Level::bad;
  return d.online ? Level::ok : Level::wait;
}

void Panel::applyDevices(const std::vector<Status::Device>& devices) {
  // pressDevice() looks its index up in this copy, so it has to match the lines on screen.
  devices_ = devices;
  while (deviceLines_.size() < devices.size()) {
    auto* line = new DeviceLine{};
    line->widget = new QWidget(devicesBox_);
    auto* row = new QHBoxLayout(line->widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    line->dot = new Dot(Level::bad, line->widget);
    auto* text = new QVBoxLayout();
    text->setSpacing(1);
    line->name = label("", Font::callout, false, line->widget);
    line->state = label("", Font::caption, true, line->widget);
    text->addWidget(line->name);
    text->addWidget(line->state);
    line->button = new QPushButton(line->widget);
    // Taken before the push, so the first line gets 0. It stays valid because lines keep their
    // position.
    size_t index = deviceLines_.size();
    connect(line->button, &QPushButton::clicked, this, [this, index] { pressDevice(index); });
    row->addWidget(line->dot, 0, Qt::AlignVCenter);
    row->addLayout(text);
    row->addStretch(1);
    row->addWidget(line->button);
    devicesBox_->layout()->addWidget(line->widget);
    deviceLines_.push_back(line);
  }
  for (size_t i = 0; i < deviceLines_.size(); ++i) {
    DeviceLine* line = deviceLines_[i];
    reveal(line->widget, i < devices.size());
    if (i >= devices.size()) continue;
    const Status::Device& d = devices[i];
    line->dot->setLevel(deviceLevel(d));
    setText(line->name, qs(d.name));
    setText(line->state, qs(deviceState(d)));
    QString button;
    // An untrusted device that is offline matches neither case; its text stays empty and the
    // button is hidden.
    if (d.trusted)
      button = "Remove";
    else if (d.online)
      button = d.requested == true ? "Allow" : "Connect";
    if (line->button->text() != button) line->button->setText(button);
    reveal(line->button, !button.isEmpty());
  }
}

void Panel::pressDevice(size_t index) {
  // A line can outlast its device when the list shrinks.
  if (index >= devices_.size()) return;
  // A copy, because an update may replace devices_ while an alert is open.
  const Status::Device d = devices_[index];
  if (!d.trusted) {
    // An Allow the Link could not write down leaves the phone waiting; the user is told why.
    QString what = (d.requested == true ? "Could not allow " : "Could not connect ") + qs(d.name);
    // The callback holds only the text, not the panel, so it can still run after the panel is
    // gone.
    model_.model().device("connect", d.id, [what](const std::optional<std::string>& failure) {
      if (failure) runAlert({what, qs(*failure), {"OK"}});
    });
    return;
  }
  Alert alert{QStringLiteral("Remove ") + qs(d.name) + "?",
              "It will have to ask for access again (REQUEST in the app, then Allow here).",
              {"Remove", "Cancel"}};
  // Buttons count from 0 in the order given, so 0 is "Remove" and anything else leaves the device
  // as it is.
  if (runAlert(alert) != 0) return;
  QString name = qs(d.name);
  model_.model().device("remove", d.id, [name](const std::optional<std::string>& failure) {
    // Not kept: the phone would be trusted again at the next start.
    if (failure) runAlert({"Could not remove " + name, qs(*failure), {"OK"}});
  });
}

// Artist "A", 124 BPM and no waveform yet give "A · 124.0 BPM · waveform…". Missing parts are left
// out with their separator, and a tempo of 0 counts as missing.
std::string Panel::deckCaption(const Status::Deck& deck) {
  std::vector<std::string> parts;
  if (!deck.artist.empty()) parts.push_back(deck.artist);
  if (deck.bpm > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f BPM", deck.bpm);
    parts.emplace_back(buf);
  }
  if (!deck.waveform) parts.emplace_back("waveform\u2026");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
  return out;
}

// Works like applyDevices(): lines grow to the largest number of decks seen, and spare ones are
// hidden.
void Panel::applyDecks(const std::vector<Status::Deck>& decks) {
  while (deckLines_.size() < decks.size()) {
    auto* line = new DeckLine{};
    line->widget = new QWidget(decksBox_);
    auto* row = new QHBoxLayout(line->widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The size before the push plus one, so the first line reads "DECK 1".
    line->number = label(QString("DECK %1").arg(deckLines_.size() + 1), Font::captionBold, true,
                         line->widget);
    line->number->setFixedWidth(52);
    line->empty = label("Empty", Font::callout, true, line->widget);
    setSecondary(line->empty, 0.35);
    auto* text = new QVBoxLayout();
    text->setSpacing(1);
    line->title = label("", Font::callout, false, line->widget);
    line->caption = label("", Font::caption, true, line->widget);
    text->addWidget(line->title);
    text->addWidget(line->caption);
    row->addWidget(line->number, 0, Qt::AlignTop);
    row->addWidget(line->empty, 0, Qt::AlignTop);
    row->addLayout(text, 1);
    decksBox_->layout()->addWidget(line->widget);
    deckLines_.push_back(line);
  }
  for (size_t i = 0; i < deckLines_.size(); ++i) {
    DeckLine* line = deckLines_[i];
    reveal(line->widget, i < decks.size());
    if (i >= decks.size()) continue;
    const Status::Deck& d = decks[i];
    // The title alone decides: a deck with an artist but no title shows as empty.
    bool empty = d.title.empty();
    reveal(line->empty, empty);
    reveal(line->title, !empty);
    reveal(line->caption, !empty);
    if (!empty) {
      setText(line->title, qs(d.title));
      setText(line->caption, qs(deckCaption(d)));
    }
  }
}

}  // namespace marovek::app

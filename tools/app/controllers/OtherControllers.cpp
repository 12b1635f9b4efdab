/*
 * Shows a card for each controller the store lists and turns its buttons into store changes, file
 * panels and modal sheets. Store notices lead to redraw(), which compares a text snapshot of the
 * shown state and rebuilds the cards when it differs. Failures and import or export results end up
 * in one message line through showMessage(). The wizard and the learn editor share matchSheet(),
 * which keeps a device key and its open sheet in step, whether the sheet is closed from here or
 * dismissed by the user.
 */
#include "tools/app/controllers/OtherControllers.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "tools/app/BindingFile.h"
#include "tools/app/controllers/Glyphs.h"
#include "tools/app/controllers/LearnEditor.h"
#include "tools/app/controllers/SetupWizard.h"
#include "tools/app/controllers/Layouts.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Returns a reference to one static function, so assigning to panel() replaces the dialogs for all
// instances. The suggested name is used for saving and ignored for opening.
OtherControllers::Panel& OtherControllers::panel() {
  static Panel p = [](QWidget* parent, bool save,
                      const std::string& suggested) -> std::optional<std::string> {
    QString path =
        save ? QFileDialog::getSaveFileName(parent, {}, qs(suggested),
                                            "MAROVEK bindings (*.marovek)")
             : QFileDialog::getOpenFileName(parent, {}, {},
                                            "MAROVEK bindings (*.marovek);;JSON (*.json)");
    // The Qt dialogs report a cancel as an empty path; callers get no value instead and simply
    // return.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  return p;
}

OtherControllers::OtherControllers(ControllerStore& store_, QWidget* parent)
    : QWidget(parent), store(store_) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* header = new QHBoxLayout;
  auto* title = label("Other MIDI controllers", Font::title2);
  header->addWidget(title);
  header->addStretch();
  auto* import = new QPushButton("Import\u2026");
  import->setObjectName("import");
  // Passes no target device, unlike the Import button on a card, which passes its own name.
  connect(import, &QPushButton::clicked, this, [this] { importFile(std::nullopt); });
  header->addWidget(import);
  col->addLayout(header);
  explanation = label({}, Font::callout, true);
  explanation->setWordWrap(true);
  col->addWidget(explanation);
  cards = new QWidget;
  cardsLayout_ = new QVBoxLayout(cards);
  cardsLayout_->setContentsMargins(0, 0, 0, 0);
  cardsLayout_->setSpacing(12);
  col->addWidget(cards);
  messageLabel = label({}, Font::callout, true);
  messageLabel->setObjectName("message");
  col->addWidget(messageLabel);
  // The notice's text is ignored, since the snapshot decides whether anything shown has changed.
  // The callback holds this, so the number must be kept for the destructor to remove it.
  observer_ = store.observers.add([this](std::string_view) { redraw(); });
  // Forced because an empty store can give an empty snapshot, equal to the initial shown_, and the
  // line about no controllers would then not appear.
  redraw(true);
}

OtherControllers::~OtherControllers() {
  // Removed first, so that no store notice can reach redraw() during teardown. The sheets are
  // deleted here and not left to QWidget's child cleanup, which runs after this class's members,
  // including the keys and pointers their callbacks use, are gone.
  store.observers.remove(observer_);
  // The sheets go with the section; theirs is the stop of the core's learning.
  delete editorSheet.data();
  delete wizardSheet.data();
}

void OtherControllers::redraw(bool force) {
  // A snapshot of what the cards show: they are rebuilt only when it changes, so a load every
  // 2 s never cuts a click short.
  std::string snap;
  for (const auto& n : store.others()) {
    // Control characters separate the fields and end each record, so neighbouring values can't run
    // together and look unchanged. Anything new a card shows from the store must be added here
    // too, or its change won't trigger a rebuild.
    snap += n + '\x1f' + (contains(store.inputs(), n) ? "1" : "0");
    auto it = store.maps().find(n);
    if (it != store.maps().end()) snap += it->second.text();
    auto r = store.roles().find(n);
    if (r != store.roles().end()) snap += '\x1f' + r->second;
    snap += '\x1e';
  }
  for (const auto& p : store.primary()) snap += "P" + p + '\x1e';
  std::string channels;
  const auto& sc = store.seratoChannels();
  for (size_t i = 0; i < sc.size(); ++i) channels += (i ? ", " : "") + std::to_string(sc[i]);
  snap += channels;
  explanation->setText(
      "Any MIDI controller can drive MAROVEK: set it up with the wizard, then fine-tune with "
      "Learn. Bindings go through the helper \u2014 Serato's own mapping isn't touched. "
      "Controllers don't clash with each other even on the same MIDI channel; only channels "
      "Serato listens to itself matter (" +
      qs(channels) + ") \u2014 you'll get a warning.");
  // The message and the explanation are set before the early return, so a new message appears
  // without rebuilding the cards.
  messageLabel->setVisible(!message.empty());
  messageLabel->setText(qs(message));
  if (!force && snap == shown_) return;
  shown_ = snap;
  clearLayout(cardsLayout_);
  std::vector<std::string> others = store.others();
  // Concerns only the other controllers; rows for the primary ones are still added below.
  if (others.empty()) {
    auto* none = label("No other MIDI controllers connected.", Font::callout, true);
    none->setObjectName("none");
    cardsLayout_->addWidget(none);
  }
  for (const auto& p : store.primary()) {
    auto* row = new QWidget;
    row->setObjectName("primary");
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    auto* lock = new QLabel;
    lock->setPixmap(glyph(Glyph::lockFill, QColor(140, 140, 140), 14));
    r->addWidget(lock);
    auto* name = label(qs(p), Font::headline);
    r->addWidget(name);
    r->addWidget(label("\u2014 your main Serato controller. Serato maps it itself, so it's left "
                       "alone here.",
                       Font::callout, true));
    r->addStretch();
    cardsLayout_->addWidget(row);
  }
  for (const auto& n : others) cardsLayout_->addWidget(card(n));
}

QWidget* OtherControllers::card(const std::string& name) {
  auto* box = new QGroupBox;
  box->setObjectName(qs(name));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(6, 6, 6, 6);
  col->setSpacing(8);
  bool connected = contains(store.inputs(), name);
  auto it = store.maps().find(name);
  // Points into the store's map and is used only while the card is being built. The button actions
  // capture the name instead and look the map up again when clicked.
  const ControllerMap* map = it == store.maps().end() ? nullptr : &it->second;

  auto* header = new QHBoxLayout;
  auto* title = label(qs(name), Font::headline);
  title->setObjectName("name");
  header->addWidget(title);
  if (!connected) {
    auto* nc = label("not connected", Font::caption, true);
    nc->setObjectName("notConnected");
    header->addWidget(nc);
  }
  header->addStretch();
  if (map) {
    auto* count = label(QString::number(map->bind.size()) + " controls" +
                            (map->keys ? " + keys" : ""),
                        Font::callout, true);
    count->setObjectName("count");
    header->addWidget(count);
  }
  col->addLayout(header);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // The helper captures locals by reference, which is fine as it runs only within card();
  // connect() keeps its own copy of each action. Auto-default is off so that Enter in a
  // surrounding dialog doesn't press one of these.
  auto button = [&](const QString& text, const char* id, bool enabled, auto action) {
    auto* b = new QPushButton(text);
    b->setObjectName(id);
    b->setEnabled(enabled);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, action);
    buttons->addWidget(b);
    return b;
  };
  // Set Up and Learn need the device connected, Export needs a map. Import stays enabled for a
  // controller that is unplugged or has no bindings yet.
  button(map ? "Set Up Again\u2026" : "Set Up\u2026", "setUp", connected,
         [this, name] { setWizard(name); });
  button("Learn\u2026", "learn", connected, [this, name] { setEditing(name); });
  button("Export\u2026", "export", map != nullptr, [this, name] { exportFile(name); });
  button("Import\u2026", "import", true, [this, name] { importFile(name); });
  buttons->addStretch();
  if (map) {
    auto* remove = button("Remove", "remove", true, [this, name] {
      // Passing no map asks for the device's map to be deleted.
      store.save(name, std::nullopt, answer("Not removed: "));
    });
    remove->setStyleSheet("QPushButton { color: rgb(255,59,48); }");
  }
  col->addLayout(buttons);

  // The deck choice is offered as soon as a single control is bound to a function whose name
  // starts with "grid:".
  bool grid = map && std::any_of(map->bind.begin(), map->bind.end(),
                                 [](const auto& b) { return b.second.starts_with("grid:"); });
  if (grid) {
    auto* pick = new QWidget;
    pick->setObjectName("pads");
    pick->setMaximumWidth(360);
    auto* r = new QHBoxLayout(pick);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(0);
    r->addWidget(label("Pads", Font::callout));
    r->addSpacing(8);
    auto role = store.roles().find(name);
    // A device without a stored role counts as "screen", so the first button is the one checked.
    std::string current = role == store.roles().end() ? "screen" : role->second;
    // A button group is exclusive by default, so checking one choice unchecks the others.
    auto* group = new QButtonGroup(pick);
    for (auto [text, value] : {std::pair{"Like the screen", "screen"}, std::pair{"DECK 1", "deck1"},
                               std::pair{"DECK 2", "deck2"}}) {
      auto* b = new QPushButton(text);
      b->setObjectName(value);
      b->setCheckable(true);
      b->setAutoDefault(false);
      b->setChecked(current == value);
      group->addButton(b);
      std::string v = value;
      connect(b, &QPushButton::clicked, this,
              [this, name, v] { store.setRole(name, v, answer("Not saved: ")); });
      r->addWidget(b);
    }
    col->addWidget(pick);
  }
  return box;
}

// The reply may come after the page is gone, hence the guarded pointer. No failure means the
// change was kept and nothing is shown. The prefix is joined to the reason as it is, so it must
// bring its own colon and space.
Saved OtherControllers::answer(std::string what) {
  QPointer<OtherControllers> self(this);
  return [self, what = std::move(what)](const std::optional<std::string>& failure) {
    if (!self || !failure) return;
    self->showMessage(what + *failure);
  };
}

void OtherControllers::showMessage(std::string line) {
  message = std::move(line);
  redraw();
}

void OtherControllers::importFile(const std::optional<std::string>& into) {
  std::optional<std::string> path = panel()(this, false, {});
  if (!path) return;
  QPointer<OtherControllers> self(this);
  // A line can come back at once as the return value or later through the callback; both end in
  // showMessage(). The callback checks that the page still exists.
  std::optional<std::string> m =
      BindingFile::importInto(store, into, *path, [self](const std::string& line) {
        if (self) self->showMessage(line);
      });
  if (m) showMessage(*m);
}

void OtherControllers::exportFile(const std::string& device) {
  // Checked before the panel opens, so the user isn't asked for a file name when there is nothing
  // to write.
  if (!store.maps().count(device)) return;
  std::optional<std::string> path = panel()(this, true, BindingFile::suggestedName(device));
  if (!path) return;
  if (auto m = BindingFile::exportTo(store, device, *path)) showMessage(*m);
}

namespace {

// Opens or closes one kind of sheet to match `device`: `key` is the device it is open for,
// `open` the sheet itself, `set` what its Done and its dismissal call.
template <class Sheet>
void matchSheet(OtherControllers& page, std::optional<std::string>& key, QPointer<QDialog>& open,
                std::optional<std::string> device,
                void (OtherControllers::*set)(std::optional<std::string>)) {
  // An unchanged key ends the call, which also stops the recursion when closing a sheet leads back
  // into the setter.
  if (key == device) return;
  key = std::move(device);
  if (QDialog* old = open.data()) {
    // Cleared before close(), because closing emits finished and its handler compares open with
    // the sheet. Going from device A to B, the key is already B; were open still A's sheet, the
    // handler would reset the key to none.
    open = nullptr;
    old->close();
    // Deletion waits for the event loop, since this call can come from the sheet's own Done
    // callback, whose code is still running.
    old->deleteLater();
  }
  if (!key) return;
  auto* sheet = new Sheet(page.store, *key, [&page, set] { (page.*set)(std::nullopt); }, &page);
  sheet->setWindowModality(Qt::WindowModal);
  // Dismissed some other way (Escape, the window's close): the key goes back to none.
  QObject::connect(sheet, &QDialog::finished, &page, [&page, &open, set, sheet] {
    if (open == sheet) (page.*set)(std::nullopt);
  });
  // Stored before the sheet is shown, so that an early dismissal is recognised as the current
  // sheet's. open() returns at once and doesn't block.
  open = sheet;
  sheet->open();
}

}  // namespace

// Hands over its own address, so Done and dismissal come back through the same setter and clear
// only this key, not the wizard's.
void OtherControllers::setEditing(std::optional<std::string> device) {
  matchSheet<LearnEditor>(*this, editing, editorSheet, std::move(device),
                          &OtherControllers::setEditing);
}

void OtherControllers::setWizard(std::optional<std::string> device) {
  matchSheet<SetupWizard>(*this, wizard, wizardSheet, std::move(device),
                          &OtherControllers::setWizard);
}

}  // namespace marovek::app

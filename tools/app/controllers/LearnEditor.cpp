/*
 * Turns touches on one controller into bindings in its map and lists the functions with what is
 * bound to them. LearnSheet holds the session: showing it starts learning and polling, and stop()
 * ends both. Each polled batch goes to LearnEditor::handle(), which gives a suitable control to
 * the waiting function and saves the whole map through the store. Clicks, touches, save replies
 * and store notices lead to redraw(), which refreshes the labels but rebuilds the rows only when
 * its snapshot text differs.
 */
#include "tools/app/controllers/LearnEditor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "tools/app/controllers/Glyphs.h"
#include "tools/app/controllers/Layouts.h"
#include "tools/app/controllers/PadDrawing.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

// A QLabel guesses its text format by default, so a device or function name containing markup
// would be rendered; this one shows it as written.
QLabel* plain(const QString& text, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

LearnSheet::LearnSheet(ControllerStore& store_, std::string device_, std::function<void()> done_,
                       std::chrono::milliseconds pause, QWidget* parent)
    : QDialog(parent),
      store(store_),
      device(std::move(device_)),
      done(std::move(done_)),
      pause_(pause) {}

void LearnSheet::startPolling() {
  pollLearnEvents(poll, store, pause_, seen, [this](const auto& events) { handle(events); });
}

void LearnSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (started_) return;
  started_ = true;
  store.learn(device);
  startPolling();
}

void LearnSheet::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  stop();
}

// Both hiding and destruction come here, so started_ makes the second call do nothing. Clearing it
// also lets a later show begin a new session.
void LearnSheet::stop() {
  if (!started_) return;
  started_ = false;
  poll.cancel();
  store.learn(std::nullopt);
}

LearnEditor::LearnEditor(ControllerStore& store_, std::string device_, std::function<void()> done_,
                         QWidget* parent)
    : LearnSheet(store_, std::move(device_), std::move(done_), PAUSE, parent) {
  setFixedSize(640, 600);
  setWindowTitle("Learn \u2014 " + qs(device));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(10);

  auto* header = new QHBoxLayout;
  auto* title = plain("Learn \u2014 " + qs(device));
  title->setObjectName("title");
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.25);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch();
  search = new QLineEdit;
  search->setPlaceholderText("Search");
  search->setFixedWidth(180);
  header->addWidget(search);
  doneButton = new QPushButton("Done");
  doneButton->setDefault(true);
  doneButton->setAutoDefault(true);
  header->addWidget(doneButton);
  col->addLayout(header);

  instructionLabel = plain({});
  instructionLabel->setWordWrap(true);
  col->addWidget(instructionLabel);
  lastLabel = plain({});
  col->addWidget(lastLabel);
  failureLabel = plain({});
  failureLabel->setObjectName("failure");
  failureLabel->setWordWrap(true);
  failureLabel->setStyleSheet("QLabel { color: rgb(255,59,48); }");
  col->addWidget(failureLabel);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setMinimumHeight(420);
  list = new QWidget;
  rows_ = new QVBoxLayout(list);
  rows_->setAlignment(Qt::AlignTop);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);

  connect(search, &QLineEdit::textChanged, this, [this](const QString& t) {
    filter = t.toStdString();
    redraw();
  });
  connect(doneButton, &QPushButton::clicked, this, [this] {
    if (done) done();
  });
  observer_ = store.observers.add([this](std::string_view p) {
    if (p == "maps" || p == "functions" || p == "seratoChannels") redraw();
  });
  redraw();
}

// The observer is removed before stop() calls the store, so no notice can redraw an editor that is
// being destroyed.
LearnEditor::~LearnEditor() {
  store.observers.remove(observer_);
  stop();
}

// Returns a copy, empty for a device without a map, so callers can edit it and hand it to
// saveMap().
ControllerMap LearnEditor::map() const {
  auto it = store.maps().find(device);
  return it == store.maps().end() ? ControllerMap{} : it->second;
}

// Gives the loop two steps. One passes events to handle; the other asks from 0 and only moves
// `seen` to the newest event, so touches made earlier are not bound. The loop keeps references to
// poll, store and seen, which must outlive it, and handle has to advance `seen` itself.
void pollLearnEvents(PollLoop& poll, ControllerStore& store, std::chrono::milliseconds pause,
                     int64_t& seen, std::function<void(const std::vector<LearnEvent>&)> handle) {
  poll.start(
      pause,
      [&store, &seen, &poll, handle](std::function<void()> next) {
        auto token = poll.token();
        store.events(seen, [token, handle, next](std::vector<LearnEvent> events) {
          if (!token.lock()) return;
          handle(events);
          next();
        });
      },
      [&store, &seen, &poll](std::function<void()> next) {
        auto token = poll.token();
        store.events(0, [token, &seen, next](std::vector<LearnEvent> events) {
          if (!token.lock()) return;
          // A failed first poll leaves `seen`: the next one then takes all the core holds.
          if (!events.empty()) seen = events.back().first;
          next();
        });
      });
}

// Binds at most one control for each Learn click; later events in the batch only update the last
// touched line. A control of the wrong kind leaves the function waiting: a keys function takes
// only notes, and a knob function refuses them.
void LearnEditor::handle(const std::vector<LearnEvent>& events) {
  bool touched = false;
  for (const auto& [i, m] : events) {
    // Advanced before the key check, so messages that give no control key are passed over as well.
    seen = std::max(seen, i);
    std::optional<std::string> key = controlKey(m);
    if (!key) continue;
    last = *key;
    touched = true;
    if (!waiting) continue;
    const ControllerFn* fn = store.function(*waiting);
    bool note = key->starts_with("n:");
    ControllerMap m2 = map();
    if (fn && fn->kind == "keys") {
      if (!note) continue;
      auto p = keyPieces(*key);
      // Only the channel is kept, not the note touched; a piece that is no number gives channel 0.
      m2.keys = ControllerMap::Keys{static_cast<int>(decimal(p[1]).value_or(0))};
    } else {
      if (fn && fn->kind == "knob" && note) continue;
      // A control already bound elsewhere moves to this function, while the function keeps the
      // other controls it has.
      m2.bind.insert_or_assign(*key, *waiting);
    }
    waiting.reset();
    saveMap(m2);
  }
  if (touched) redraw();
}

// Clicking the waiting function again calls the wait off; clicking another moves it there, so one
// function waits at most.
void LearnEditor::toggle(const ControllerFn& fn) {
  if (waiting == fn.id)
    waiting.reset();
  else
    waiting = fn.id;
  redraw();
}

// Drops every control bound to the function, not just one. A map left with neither bindings nor
// keys is saved as no map at all.
void LearnEditor::unbind(const ControllerFn& fn) {
  ControllerMap m = map();
  if (fn.kind == "keys")
    m.keys.reset();
  else
    m.bind.eraseIf([&](const auto& b) { return b.second == fn.id; });
  if (m.bind.empty() && !m.keys)
    saveMap(std::nullopt);
  else
    saveMap(m);
}

void LearnEditor::saveMap(const std::optional<ControllerMap>& m) {
  QPointer<LearnEditor> self(this);
  // Numbers the saves so that an old success cannot hide a newer problem: if save 1 is confirmed
  // after save 2 was sent, the failure line stays until save 2 succeeds.
  uint64_t round = ++saves_;
  store.save(device, m, [self, round](const std::optional<std::string>& failure) {
    if (!self) return;
    // The store has put the map back; the line says why a touch did not hold, until a later
    // save is kept.
    if (failure)
      self->failure = "Not saved: " + *failure;
    else if (round == self->saves_)
      self->failure.reset();
    self->redraw();
  });
}

// The group name counts too, so typing it lists all functions of that group.
bool LearnEditor::passes(const ControllerFn& fn) const {
  if (filter.empty()) return true;
  QString f = qs(filter);
  return qs(fn.label).contains(f, Qt::CaseInsensitive) ||
         qs(fn.group).contains(f, Qt::CaseInsensitive);
}

std::vector<std::string> LearnEditor::bindings(const ControllerFn& fn) const {
  ControllerMap m = map();
  if (fn.kind == "keys") {
    if (!m.keys) return {};
    return {"Keys \u00B7 ch " + std::to_string(m.keys->ch)};
  }
  std::vector<std::string> out;
  // The map is sorted by key already.
  for (const auto& [key, id] : m.bind)
    if (id == fn.id) out.push_back(controlLabel(key));
  return out;
}

bool LearnEditor::risky(const ControllerFn& fn) const {
  // map() returns a temporary; naming its member in the range keeps the whole map alive for the
  // loop.
  for (const auto& [key, id] : map().bind)
    if (id == fn.id && store.risky(key)) return true;
  return false;
}

QString LearnEditor::instruction() const {
  if (waiting)
    return "Now touch a control on " + qs(device) + " for \u201c" + qs(store.label(*waiting)) +
           "\u201d\u2026";
  return "Click Learn next to a function, then press the button, pad, key or knob on the "
         "controller.";
}

// Groups stand in the order they first appear, and later functions join their group: A, B, A gives
// A with two and B with one. The pointers lead into the store's list, so they are for immediate
// use only.
std::vector<std::pair<std::string, std::vector<const ControllerFn*>>> LearnEditor::sections()
    const {
  std::vector<std::pair<std::string, std::vector<const ControllerFn*>>> out;
  for (const auto& fn : store.functions()) {
    if (!passes(fn)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == fn.group; });
    if (it == out.end()) {
      out.push_back({fn.group, {}});
      it = out.end() - 1;
    }
    it->second.push_back(&fn);
  }
  return out;
}

QWidget* LearnEditor::row(const ControllerFn& fn) {
  auto* w = new QWidget;
  w->setObjectName(qs(fn.id));
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(4, 2, 4, 2);
  r->addWidget(plain(qs(fn.label)));
  r->addStretch();
  if (risky(fn)) {
    auto* icon = new QLabel;
    icon->setObjectName("risky");
    icon->setPixmap(glyph(Glyph::warningFill, QColor(255, 149, 0), 14));
    icon->setToolTip(
        "Serato itself listens to this MIDI channel \u2014 this control would fire twice. Change "
        "the controller's channel in its own editor.");
    r->addWidget(icon);
  }
  std::vector<std::string> b = bindings(fn);
  std::string joined;
  for (size_t i = 0; i < b.size(); ++i) joined += (i ? ", " : "") + b[i];
  auto* text = plain(qs(joined));
  text->setObjectName("bindings");
  text->setForegroundRole(QPalette::PlaceholderText);
  r->addWidget(text);
  if (!b.empty()) {
    auto* x = new QToolButton;
    x->setObjectName("unbind");
    x->setAutoRaise(true);
    x->setIcon(QIcon(glyph(Glyph::xmarkCircleFill, QColor(140, 140, 140), 14)));
    // The handlers hold copies because the store's function list may change before a click.
    ControllerFn copy = fn;
    connect(x, &QToolButton::clicked, this, [this, copy] { unbind(copy); });
    r->addWidget(x);
  }
  bool isWaiting = waiting == fn.id;
  auto* learn = new QPushButton(isWaiting ? "Waiting\u2026" : "Learn");
  learn->setObjectName("learn");
  // Push buttons in a QDialog are auto-default and would take Enter from Done while focused.
  learn->setAutoDefault(false);
  if (isWaiting) learn->setStyleSheet("QPushButton { color: rgb(255,149,0); }");
  ControllerFn copy = fn;
  connect(learn, &QPushButton::clicked, this, [this, copy] { toggle(copy); });
  r->addWidget(learn);
  return w;
}

// The labels are set before the early return, so a touch that changes no binding still shows as
// last touched.
void LearnEditor::redraw() {
  instructionLabel->setText(instruction());
  instructionLabel->setStyleSheet(waiting ? "QLabel { color: rgb(255,149,0); }" : "");
  lastLabel->setVisible(!last.empty());
  lastLabel->setText("Last touched: " + qs(controlLabel(last)));
  failureLabel->setVisible(failure.has_value());
  failureLabel->setText(qs(failure.value_or(std::string())));
  // Rows are rebuilt whole, and only when what they show changes: the page's store reloads
  // every 2 s, and a click must not lose its button to an equal copy.
  std::string snap = filter + '\x1f' + waiting.value_or("\x1e") + '\x1f' + map().text() +
                     '\x1f' + std::to_string(store.functions().size());
  // The channels belong in the snapshot because the warning icons depend on them.
  for (int64_t ch : store.seratoChannels()) snap += ',' + std::to_string(ch);
  if (snap == shown_) return;
  shown_ = snap;
  clearLayout(rows_);
  for (const auto& [group, fns] : sections()) {
    auto* h = plain(qs(group));
    QFont f = h->font();
    f.setBold(true);
    h->setFont(f);
    h->setObjectName("group");
    rows_->addWidget(h);
    for (const ControllerFn* fn : fns) rows_->addWidget(row(*fn));
  }
}

}  // namespace marovek::app

/*
 * Captures the controls of a MIDI device in four steps and saves them as one binding map. handle()
 * files each incoming control key under the current step, next() moves on, and from the last step
 * it calls save(). The step, the captured lists and the save state are plain fields from which
 * redraw() sets the texts and buttons, so a change to them has to be followed by redraw(). Later
 * steps skip controls already taken as pads, which is why pads come first.
 */
#include "tools/app/controllers/SetupWizard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "tools/app/controllers/Glyphs.h"
#include "tools/app/controllers/LearnEditor.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

QLabel* wizardLabel(const QString& text = {}) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

const QColor ORANGE(255, 149, 0);

// Four bars, one per step, filled up to the current one. It keeps a reference to the wizard's
// step, not a copy, so it must not outlive the wizard.
class Progress : public QWidget {
 public:
  explicit Progress(const int& step) : step_(step) { setFixedHeight(4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The three gaps of 6 come off first: at a width of 476 each bar is (476 - 18) / 4 = 114.5
    // wide.
    const double w = (width() - 3 * 6) / 4.0;
    QColor off = palette().color(QPalette::WindowText);
    off.setAlphaF(0.15);
    for (int n = 0; n < 4; ++n) {
      p.setBrush(step_ >= n ? ORANGE : off);
      p.drawRoundedRect(QRectF(n * (w + 6), 0, w, 4), 2, 2);
    }
  }

 private:
  const int& step_;
};

bool has(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Reads the second piece of a key; -1 if it is absent or not a number.
int64_t channelOf(const std::string& key) {
  auto p = keyPieces(key);
  return p.size() > 1 ? decimal(p[1]).value_or(-1) : -1;
}

}  // namespace

// Builds the list once: eight stem gains, then six FX depths. The index is the order of the knobs,
// so the fifth knob gets "stemGain:1:0" and the ninth "fxDepth:0:0"; summary() and the Knobs
// instruction rely on this.
const std::vector<std::string>& SetupWizard::KNOB_FUNCTIONS() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int deck = 0; deck < 2; ++deck)
      for (int stem = 0; stem < 4; ++stem)
        out.push_back("stemGain:" + std::to_string(deck) + ":" + std::to_string(stem));
    for (int unit = 0; unit < 2; ++unit)
      for (int fx = 0; fx < 3; ++fx)
        out.push_back("fxDepth:" + std::to_string(unit) + ":" + std::to_string(fx));
    return out;
  }();
  return ids;
}

SetupWizard::SetupWizard(ControllerStore& store_, std::string device_,
                         std::function<void()> done_, QWidget* parent)
    : LearnSheet(store_, std::move(device_), std::move(done_), PAUSE, parent) {
  // From here on the inherited device is read, as device_ has been moved from.
  setFixedSize(520, 360);
  setWindowTitle("Set up " + qs(device));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(22, 22, 22, 22);
  col->setSpacing(14);
  auto* title = wizardLabel("Set up " + qs(device));
  title->setObjectName("title");
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.4);
  title->setFont(tf);
  col->addWidget(title);
  progress_ = new Progress(step);
  col->addWidget(progress_);

  heading = wizardLabel();
  QFont hf = heading->font();
  hf.setBold(true);
  heading->setFont(hf);
  instructionLabel = wizardLabel();
  instructionLabel->setWordWrap(true);
  countLabel = wizardLabel();
  QFont cf = countLabel->font();
  cf.setBold(true);
  cf.setPointSizeF(cf.pointSizeF() * 1.6);
  countLabel->setFont(cf);
  col->addWidget(heading);
  col->addWidget(instructionLabel);
  col->addWidget(countLabel);

  warningRow_ = new QWidget;
  auto* wr = new QHBoxLayout(warningRow_);
  wr->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setPixmap(glyph(Glyph::warningFill, ORANGE, 14));
  wr->addWidget(icon, 0, Qt::AlignTop);
  warningLabel = wizardLabel();
  warningLabel->setWordWrap(true);
  warningLabel->setStyleSheet("QLabel { color: rgb(255,149,0); }");
  wr->addWidget(warningLabel, 1);
  col->addWidget(warningRow_);
  failureLabel = wizardLabel();
  failureLabel->setObjectName("failure");
  failureLabel->setWordWrap(true);
  failureLabel->setStyleSheet("QLabel { color: rgb(255,59,48); }");
  col->addWidget(failureLabel);
  col->addStretch();

  auto* buttons = new QHBoxLayout;
  cancelButton = new QPushButton("Cancel");
  cancelButton->setAutoDefault(false);
  nextButton = new QPushButton;
  nextButton->setDefault(true);
  buttons->addWidget(cancelButton);
  buttons->addStretch();
  buttons->addWidget(nextButton);
  col->addLayout(buttons);
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  redraw();
}

// Stops while the fields that handle() uses still exist.
SetupWizard::~SetupWizard() { stop(); }

void SetupWizard::handle(const std::vector<LearnEvent>& events) {
  for (const auto& [i, m] : events) {
    // Moves forward for ignored events too, and never back.
    seen = std::max(seen, i);
    std::optional<std::string> key = controlKey(m);
    if (!key) continue;
    bool note = key->starts_with("n:");
    if (step == 0) {
      // A repeated hit is ignored, so the list keeps the order of first hits. Notes and other
      // controls both count as pads.
      if (!has(pads, *key)) pads.push_back(*key);
    } else if (step == 1) {
      // A known pad does not set the channel. Otherwise the latest note wins, so a wrong key is
      // corrected by playing another.
      if (note && !has(pads, *key)) keysCh = static_cast<int>(channelOf(*key));
    } else if (step == 2) {
      // One turn can send many events, but only the first adds the knob.
      if (!note && !has(pads, *key) && !has(knobs, *key)) knobs.push_back(*key);
    }
  }
  redraw();
}

// Does nothing during a save, so a second press sends no second pair of requests. step stops at 3,
// where each press saves.
void SetupWizard::next() {
  if (saving) return;
  if (step >= 3) return save();
  step += 1;
  redraw();
}

// Also works during a save: requests already sent are not withdrawn.
void SetupWizard::cancel() {
  if (done) done();
}

void SetupWizard::save() {
  // With nothing captured Save writes nothing: "Remove" is the way to delete a map, and four
  // Returns through the steps must not wipe a controller's bindings.
  if (pads.empty() && !keysCh && knobs.empty()) {
    if (done) done();
    return;
  }
  ControllerMap map;
  // The place in the list becomes the pad number: the fifth pad hit is bound to "grid:4". A 17th
  // pad gets no binding.
  for (size_t i = 0; i < pads.size() && i < 16; ++i)
    map.bind.insert_or_assign(pads[i], "grid:" + std::to_string(i));
  const auto& ids = KNOB_FUNCTIONS();
  for (size_t i = 0; i < knobs.size() && i < ids.size(); ++i)
    map.bind.insert_or_assign(knobs[i], ids[i]);
  if (keysCh) map.keys = ControllerMap::Keys{*keysCh};
  // Both requests leave at once, as a sheet closed meanwhile must not hold back the deck. The
  // sheet stays until the core has answered both, so a refusal is said here and Save can be
  // pressed again.
  saving = true;
  failure.reset();
  redraw();
  // Held by the callbacks through a shared_ptr, so it outlasts this call. waiting starts at 1 for
  // the map and becomes 2 if a role is sent as well.
  struct Answers {
    int waiting = 1;
    std::optional<std::string> map, role;
  };
  auto answers = std::make_shared<Answers>();
  QPointer<SetupWizard> self(this);
  // Runs after each answer but acts only on the last. If the sheet was deleted meanwhile, self is
  // null and nothing is touched.
  auto heard = [self, answers] {
    if (--answers->waiting > 0 || !self) return;
    if (!answers->map && !answers->role) return self->finish();
    self->saving = false;
    // The map's refusal goes first, since the other text says the bindings were saved, which holds
    // only if the map went through.
    self->failure = answers->map
                        ? "Not saved: " + *answers->map
                        : "Bindings saved, but the pads are not on DECK 1: " + *answers->role;
    self->redraw();
  };
  store.save(device, map, [answers, heard](const std::optional<std::string>& failure) {
    answers->map = failure;
    heard();
  });
  // Up to eight pads cover at most half of the 4 × 4 grid, so the device also gets the deck1 role.
  // With more pads, or none, no role is sent.
  if (!pads.empty() && pads.size() <= 8) {
    // Raised before the call, so that an answer arriving from within setRole would not end the
    // wait early.
    answers->waiting += 1;
    store.setRole(device, "deck1", [answers, heard](const std::optional<std::string>& failure) {
      answers->role = failure;
      heard();
    });
  }
}

void SetupWizard::finish() {
  saving = false;
  if (done) done();
}

std::string SetupWizard::summary() const {
  std::vector<std::string> lines;
  if (!pads.empty())
    lines.push_back("\u2022 " + std::to_string(pads.size()) + " pads \u2014 like the phone screen" +
                    (pads.size() <= 8 ? " (DECK 1; change below the card)" : ""));
  if (keysCh)
    lines.push_back("\u2022 Keys (channel " + std::to_string(*keysCh) + ") \u2014 Zozuv Ozaz");
  // From the ninth knob on, the bindings pass the eight stem gains and reach FX depth.
  if (!knobs.empty())
    lines.push_back("\u2022 " + std::to_string(knobs.size()) + " knobs \u2014 STEM EQ" +
                    (knobs.size() >= 9 ? " and FX depth" : ""));
  if (lines.empty()) return "Nothing was touched \u2014 use Learn instead.";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n\nAnything else \u2014 with Learn.";
}

// The store judges pads and knobs key by key, but of the keyboard only the channel was kept, so
// that is looked up in the store's list. Sorting first lets std::unique drop repeats: 3, 1, 3
// becomes 1, 3.
std::vector<int64_t> SetupWizard::riskyChannels() const {
  std::vector<int64_t> out;
  for (const auto* list : {&pads, &knobs})
    for (const auto& key : *list) {
      if (!store.risky(key)) continue;
      auto p = keyPieces(key);
      if (auto ch = decimal(p[1])) out.push_back(*ch);
    }
  const auto& sc = store.seratoChannels();
  if (keysCh && std::find(sc.begin(), sc.end(), *keysCh) != sc.end()) out.push_back(*keysCh);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty result makes redraw() hide the warning row.
std::string SetupWizard::warning() const {
  auto chs = riskyChannels();
  if (chs.empty()) return {};
  std::string list;
  for (size_t i = 0; i < chs.size(); ++i) list += (i ? ", " : "") + std::to_string(chs[i]);
  return "Serato itself listens to MIDI channel " + list + " \u2014 those controls would fire " +
         "twice. In the controller's own editor (Akai Program Editor, Novation Components, "
         "Arturia MIDI Control Center\u2026) " +
         "move it to another channel, then run Set Up again.";
}

void SetupWizard::redraw() {
  QString first, instruction, third;
  int count = -1;
  switch (step) {
    case 0:
      first = "Pads";
      instruction =
          "Hit every pad once \u2014 start at the bottom left, go left to right, row by row up. "
          "Skip if it has no pads.";
      count = static_cast<int>(pads.size());
      third = QString::number(count) + " pads";
      break;
    case 1:
      first = "Keys";
      instruction =
          "Play any key. The keyboard will play Zozuv Ozaz (the hot cue chosen on the phone). "
          "Skip if there are no keys.";
      third = keysCh ? "Keys on channel " + QString::number(*keysCh) : "Waiting for a key\u2026";
      break;
    case 2:
      first = "Knobs";
      instruction =
          "Turn each knob a little, in order. The first 4 control DECK 1 stems (STEM EQ), the "
          "next 4 \u2014 DECK 2, then FX depth.";
      count = static_cast<int>(knobs.size());
      third = QString::number(count) + " knobs";
      break;
    default:
      first = "Ready";
      instruction = qs(summary());
      break;
  }
  heading->setText(first);
  instructionLabel->setText(instruction);
  countLabel->setVisible(step <= 2);
  countLabel->setText(third);
  if (count >= 0)
    countLabel->setForegroundRole(count > 0 ? QPalette::WindowText : QPalette::PlaceholderText);
  failureLabel->setVisible(failure.has_value());
  failureLabel->setText(qs(failure.value_or(std::string())));
  nextButton->setEnabled(!saving);
  std::string w = step >= 3 ? warning() : std::string();
  warningRow_->setVisible(!w.empty());
  warningLabel->setText(qs(w));
  // Changes only the wording: Next and Skip do the same thing.
  bool captured = (step == 0 && !pads.empty()) || (step == 1 && keysCh) ||
                  (step == 2 && !knobs.empty());
  nextButton->setText(step >= 3 ? "Save" : captured ? "Next" : "Skip");
  nextButton->setStyleSheet(step >= 3 ? "QPushButton { color: white; background: rgb(255,149,0); "
                                        "border-radius: 5px; padding: 4px 14px; }"
                                      : "");
  // Progress reads step by reference and is not told when it changes, so the repaint is asked for
  // here.
  progress_->update();
}

}  // namespace marovek::app

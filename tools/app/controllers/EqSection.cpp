/*
 * Runs the knob teaching wizard as a walk over a step counter and draws what the EQ store reports.
 * While the widget is shown, each poll round loads the store, lets tick() judge whether the asked
 * knob is finished, and only then asks for another round. Store notices, deck picks and wizard
 * moves lead to redraw(), which rebuilds rows and meters only when their make-up changes. Replies
 * can come late, so they check a poll token or a QPointer before they touch the widget.
 */
#include "tools/app/controllers/EqSection.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "platform/Clock.h"
#include "tools/app/controllers/Layouts.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

EqSection::EqSection(HttpClient client, QWidget* parent) : QWidget(parent), store(client) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  col->addWidget(label("Waveform EQ", Font::title2));
  auto* about = label(
      "Turn the EQ knobs on your mixer \u2014 the waveform on the phone changes color like in "
      "Serato. Known mixers work by themselves; for any other one press Learn EQ and turn each "
      "knob once.",
      Font::callout, true);
  about->setWordWrap(true);
  col->addWidget(about);

  rows = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(rows);

  box = new QFrame;
  box->setObjectName("wizard");
  box->setStyleSheet("QFrame#wizard { background: rgba(255,149,0,20); border-radius: 8px; }");
  auto* b = new QVBoxLayout(box);
  auto* pick = new QHBoxLayout;
  pick->addWidget(label("Decks", Font::callout));
  picker = new QButtonGroup(box);
  for (int n : {2, 4}) {
    auto* opt = new QPushButton(QString::number(n) + " decks");
    opt->setCheckable(true);
    opt->setAutoDefault(false);
    // The button's id is the deck count itself, so idClicked can store it in decks and redraw()
    // can find the button by decks.
    picker->addButton(opt, n);
    pick->addWidget(opt);
  }
  pick->addStretch();
  b->addLayout(pick);
  promptLabel = label({}, Font::headline);
  promptLabel->setStyleSheet("QLabel { color: rgb(255,149,0); }");
  promptLabel->setWordWrap(true);
  b->addWidget(promptLabel);
  auto* buttons = new QHBoxLayout;
  auto* skipButton = new QPushButton("Skip");
  auto* cancelButton = new QPushButton("Cancel");
  skipButton->setObjectName("skip");
  cancelButton->setObjectName("cancel");
  buttons->addWidget(skipButton);
  buttons->addWidget(cancelButton);
  buttons->addStretch();
  b->addLayout(buttons);
  col->addWidget(box);

  failureLabel = label({}, Font::callout);
  failureLabel->setObjectName("failure");
  failureLabel->setWordWrap(true);
  failureLabel->setStyleSheet("QLabel { color: rgb(255,59,48); }");
  failureLabel->setVisible(false);
  col->addWidget(failureLabel);

  meters = new QWidget;
  metersLayout_ = new QVBoxLayout(meters);
  metersLayout_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(meters);

  connect(picker, &QButtonGroup::idClicked, this, [this](int id) {
    decks = id;
    redraw();
  });
  connect(skipButton, &QPushButton::clicked, this, [this] { skip(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
  observer_ = store.observers.add([this](std::string_view) { redraw(); });
  redraw();
}

// The observer goes first because it captures this. leave() may still reach redraw(), which finds
// its child widgets: QWidget deletes them only in its own destructor, after this body.
EqSection::~EqSection() {
  store.observers.remove(observer_);
  leave();
}

void EqSection::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A show event during a running poll must not start a second loop.
  if (poll.running()) return;
  poll.start(PAUSE, [this](std::function<void()> next) {
    auto token = poll.token();
    store.load([this, token, next] {
      // A reply whose token no longer locks is dropped here, before it uses this. The next called
      // below is the poll's continuation, not the wizard's next().
      if (!token.lock()) return;
      tick();
      next();
    });
  });
}

void EqSection::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // A minimised window only pauses the polling; the page going away ends the wizard too.
  if (e->spontaneous())
    poll.cancel();
  else
    leave();
}

void EqSection::leave() {
  poll.cancel();
  // A wizard left open would leave the core's learn armed for a deck and band nobody watches:
  // the next knob moved within 30 s would be stored there. Leaving stops it as Cancel does.
  if (wizard) cancel();
}

// Clears the line left by an earlier failure and begins at the first deck's LOW knob. step must be
// reset here because cancel() and a finished walk leave it where it was.
void EqSection::startWizard(const std::string& source) {
  showFailure(std::nullopt);
  wizard = source;
  step = 0;
  next();
}

// Asks for the knob at step, or ends the walk. One counter holds both deck and band: step 4 gives
// deck index 4 / 3 = 1 and band 4 % 3 = 1, so DECK 2 MID. With 2 decks the steps run from 0 to 5,
// and 6 stops the learning and closes the wizard.
void EqSection::next() {
  if (!wizard) return;
  if (step >= decks * 3) {
    store.learn(std::nullopt, 0, 0);
    wizard.reset();
  } else {
    QPointer<EqSection> self(this);
    store.learn(*wizard, step / 3, step % 3,
                [self, source = *wizard, at = step](const std::optional<std::string>& failure) {
                  if (!self || !failure) return;
                  // The core took no knob: the wizard would walk on through knobs it cannot
                  // learn, so it ends here and says why.
                  if (self->wizard == source && self->step == at) self->cancel();
                  self->showFailure("Not learned: " + *failure);
                });
    // Starts the wait in tick(), which will not move on from this knob during the first 1000 ms.
    askedAt = hrMs();
  }
  redraw();
}

void EqSection::showFailure(std::optional<std::string> line) {
  failure = std::move(line);
  failureLabel->setVisible(failure.has_value());
  failureLabel->setText(qs(failure.value_or(std::string())));
}

// Moves the wizard on once the store no longer reports learning. A knob asked for at 5000 ms is
// left alone by a tick at 5900, since the loaded state may be older than the request; a tick at
// 6100 can act on it.
void EqSection::tick() {
  if (!wizard || store.learning() || step >= decks * 3) return;
  if (hrMs() - askedAt <= 1000) return;
  // The knob's learning is over. One the core could not keep ends the wizard here, as a refused
  // one does: walking on would start the next knob, which clears the core's word on this one.
  if (const auto& failure = store.failure()) {
    // Copied before cancel(), which calls into the store that owns the referenced text. The line
    // is shown after cancel(), when the wizard is already closed.
    const std::string why = *failure;
    cancel();
    showFailure("Not learned: " + why);
    return;
  }
  step += 1;
  next();
}

// Skipping the last knob, step 5 with 2 decks, makes step 6, and next() then closes the wizard.
void EqSection::skip() {
  step += 1;
  next();
}

void EqSection::cancel() {
  store.learn(std::nullopt, 0, 0);
  wizard.reset();
  redraw();
}

QString EqSection::prompt() const {
  if (!wizard) return {};
  return "Turn DECK " + QString::number(step / 3 + 1) + " " + bands[step % 3] + " on \u00AB" +
         qs(*wizard) + "\u00BB all the way left and right";
}

// Any profile other than "learned" reads as built in; only an absent one is not known.
QString EqSection::state(const std::optional<std::string>& profile) {
  if (!profile) return "not known";
  return *profile == "learned" ? "learned" : "built in";
}

void EqSection::redraw() {
  // Rebuilt only when they change, so a click is never cut short by a poll.
  if (!shownSources_ || *shownSources_ != store.sources() || shownOpen_ != wizard.has_value())
    redrawRows();
  box->setVisible(wizard.has_value());
  if (QAbstractButton* b = picker->button(decks)) b->setChecked(true);
  // The deck count can be changed only at step 0, so the end of the walk does not move once knobs
  // have been passed.
  for (QAbstractButton* b : picker->buttons()) b->setEnabled(step == 0);
  promptLabel->setText(prompt());
  redrawMeters();
}

// Records the two values redraw() compares, then builds the rows from them. The open state counts
// because it disables the Learn buttons, which keeps a second wizard from starting over the first.
void EqSection::redrawRows() {
  shownSources_ = store.sources();
  shownOpen_ = wizard.has_value();
  clearLayout(rowsLayout_);
  for (const auto& s : store.sources()) {
    auto* row = new QWidget;
    row->setObjectName("source");
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    auto* name = label(qs(s.name), Font::headline);
    name->setObjectName("name");
    r->addWidget(name);
    auto* st = label(state(s.profile), Font::caption, !s.profile);
    st->setObjectName("state");
    if (s.profile) st->setStyleSheet("QLabel { color: rgb(52,199,89); }");
    r->addWidget(st);
    r->addStretch();
    if (s.profile == "learned") {
      auto* forget = new QPushButton("Forget");
      forget->setObjectName("forget");
      // The click handler needs its own copy of the name: s belongs to the store's list, which a
      // later poll may replace.
      std::string n = s.name;
      connect(forget, &QPushButton::clicked, this, [this, n] {
        showFailure(std::nullopt);
        QPointer<EqSection> self(this);
        store.forget(n, [self](const std::optional<std::string>& failure) {
          if (self && failure) self->showFailure("Not forgotten: " + *failure);
        });
      });
      r->addWidget(forget);
    }
    auto* learn = new QPushButton(s.profile ? "Learn again" : "Learn EQ");
    learn->setObjectName("learn");
    learn->setEnabled(!wizard);
    std::string n = s.name;
    connect(learn, &QPushButton::clicked, this, [this, n] { startWizard(n); });
    r->addWidget(learn);
    rowsLayout_->addWidget(row);
  }
}

// Sets the bars in place while the same decks have readings, and rebuilds them otherwise. bars_ is
// flat, three per shown deck: with readings for entries 0 and 2, the MID bar of DECK 3 is at 1 * 3
// + 1 = 4.
void EqSection::redrawMeters() {
  const auto& eq = store.eq();
  std::vector<size_t> shown;
  // An entry of fewer than three numbers is no reading: the core always sends three.
  for (size_t i = 0; i < eq.size(); ++i)
    if (eq[i] && eq[i]->size() >= 3) shown.push_back(i);
  auto value = [](double v) {
    // Clamped before it becomes the bar's integer: the core's numbers are not trusted.
    v = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
    return static_cast<int>(std::lround(v * 1000));
  };
  if (shown == shownDecks_) {
    for (size_t k = 0; k < shown.size(); ++k)
      for (size_t band = 0; band < 3; ++band)
        bars_[k * 3 + band]->setValue(value((*eq[shown[k]])[band]));
    return;
  }
  shownDecks_ = shown;
  // Emptied together with the layout, since the old bars are about to be deleted and must not be
  // reached through bars_.
  bars_.clear();
  clearLayout(metersLayout_);
  for (size_t i : shown) {
    auto* row = new QWidget;
    row->setObjectName("meter");
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    auto* deck = label("DECK " + QString::number(i + 1), Font::caption);
    QFont mono("DejaVu Sans Mono");
    mono.setPointSizeF(deck->font().pointSizeF());
    deck->setFont(mono);
    r->addWidget(deck);
    for (int band = 0; band < 3; ++band) {
      auto* bar = new QProgressBar;
      bar->setRange(0, 1000);
      bar->setValue(value((*eq[i])[static_cast<size_t>(band)]));
      bars_.push_back(bar);
      bar->setTextVisible(false);
      bar->setMaximumHeight(8);
      r->addWidget(bar, 1);
      r->addWidget(label(bands[static_cast<size_t>(band)], Font::caption, true));
    }
    metersLayout_->addWidget(row);
  }
}

}  // namespace marovek::app

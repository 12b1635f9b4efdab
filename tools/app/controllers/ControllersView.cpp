/*
 * Builds the scrolling page of pad controllers, other controllers and the EQ, and keeps it
 * current. Pad cards come from the model's status: each "status" change leads to redrawPads, which
 * compares a text snapshot and rebuilds the cards only if it differs. The other controllers' store
 * is instead loaded by a poll that runs while the page is shown. A click on a role goes out
 * through the model and shows up when the status returns; a failed save is kept per controller
 * name and drawn into its card.
 */
#include "tools/app/controllers/ControllersView.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "tools/app/controllers/EqSection.h"
#include "tools/app/controllers/Glyphs.h"
#include "tools/app/controllers/Layouts.h"
#include "tools/app/controllers/MPKDrawing.h"
#include "tools/app/controllers/OtherControllers.h"
#include "tools/app/controllers/PadDrawing.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

constexpr int MARGIN = 20, MAX_WIDTH = 760;

// A section with its margin, at most MAX_WIDTH wide plus the margins, aligned left.
QWidget* section(QWidget* content) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
  l->addWidget(content);
  // 760 + 2 * 20 = 800, which leaves the content itself 760.
  w->setMaximumWidth(MAX_WIDTH + 2 * MARGIN);
  return w;
}

QWidget* divider() {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(20, 0, 20, 0);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  l->addWidget(line);
  return w;
}

// Button text and role value. The value is also the button's object name and what setPadRole
// receives, and colorsFor tests for the same "deck1" and "deck2".
const std::vector<std::pair<const char*, const char*>> ROLES = {
    {"Like the screen", "screen"}, {"DECK 1", "deck1"}, {"DECK 2", "deck2"}};

}  // namespace

ControllersView::ControllersView(ModelObject& model_, HttpClient client, QWidget* parent)
    : QScrollArea(parent), model(model_), store(client) {
  setWidgetResizable(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  pads = new QWidget;
  padsLayout_ = new QVBoxLayout(pads);
  padsLayout_->setContentsMargins(0, 0, 0, 0);
  padsLayout_->setSpacing(18);
  col->addWidget(section(pads));
  col->addWidget(divider());
  others = new OtherControllers(store);
  col->addWidget(section(others));
  col->addWidget(divider());
  eq = new EqSection(client);
  col->addWidget(section(eq));
  col->addStretch();
  setWidget(content);

  connect(&model, &ModelObject::changed, this, [this](const QString& p) {
    if (p == "status") redrawPads();
  });
  // The signal reports changes only, so the state already there is drawn once by hand.
  redrawPads();
}

ControllersView::~ControllersView() {
  // Cancelled first, so that no new round starts while the page is being taken apart.
  poll.cancel();
  // The sections hold the store, which goes before the widget's children would.
  delete takeWidget();
}

void ControllersView::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  // A repeated show event must not start a second poll beside the first.
  if (poll.running()) return;
  poll.start(PAUSE, [this](std::function<void()> next) {
    auto token = poll.token();
    // The next round is requested from the load's completion, so slow replies don't pile up. The
    // token is checked first because the reply may arrive after the poll has ended.
    store.load([token, next] {
      if (token.lock()) next();
    });
  });
}

void ControllersView::hideEvent(QHideEvent* e) {
  QScrollArea::hideEvent(e);
  poll.cancel();
}

// A deck role takes its own entry of D, "deck1" the first and "deck2" the second; other roles take
// the screen's colours in c. If D has just one entry, "deck2" gives nothing and does not fall back
// to c.
std::optional<std::vector<std::vector<int64_t>>> ControllersView::colorsFor(
    const std::optional<Status::PadColors>& colors, const std::string& role) {
  if (!colors) return std::nullopt;
  if (role == "deck1" || role == "deck2") {
    size_t i = role == "deck1" ? 0 : 1;
    if (!colors->D || colors->D->size() <= i) return std::nullopt;
    return (*colors->D)[i];
  }
  return colors->c;
}

void ControllersView::redrawPads() {
  const std::optional<Status>& s = model.model().status();
  std::vector<std::string> names = s && s->pads ? *s->pads : std::vector<std::string>{};
  std::map<std::string, std::string> roles =
      s && s->padRoles ? *s->padRoles : std::map<std::string, std::string>{};
  std::optional<Status::PadColors> colors = s ? s->padColors : std::nullopt;
  // Rebuilt only when what it shows changes.
  std::string snap;
  for (const auto& n : names) snap += n + '\x1e';
  for (const auto& [n, r] : roles) snap += n + '\x1f' + r + '\x1e';
  // Marks colours that are present but empty, which would otherwise look like none.
  if (colors) snap += 'C';
  if (colors && colors->c)
    for (const auto& c : *colors->c) snap += JS::ints(c).text();
  snap += '\x1d';
  // Failures belong to the snapshot too; without them redrawPads would return early after a failed
  // save and the message would stay hidden.
  for (const auto& [n, f] : roleFailures_) snap += n + '\x1f' + f + '\x1e';
  snap += '\x1d';
  if (colors && colors->D)
    for (const auto& d : *colors->D) {
      for (const auto& c : d) snap += JS::ints(c).text();
      snap += '\x1e';
    }
  if (shown_ == snap) return;
  shown_ = snap;

  clearLayout(padsLayout_);
  padsLayout_->addWidget(label("Controllers", Font::title2));
  if (names.empty()) {
    auto* none = new QLabel(
        "No pad controllers connected. Plug in SMC-PAD Pocket, JP-Mini or MPK mini 3 by USB.");
    none->setTextFormat(Qt::PlainText);
    setSecondary(none);
    none->setObjectName("none");
    padsLayout_->addWidget(none);
  }
  for (const auto& n : names) {
    auto r = roles.find(n);
    // A controller without a stored role is drawn as following the screen.
    padsLayout_->addWidget(card(n, r == roles.end() ? "screen" : r->second, colors));
  }
}

// The name picks the card by case-sensitive substring: MPK gets a fixed drawing, Launchpad and APC
// get help text, and everything else gets the role picker with a live drawing. The box has no
// parent yet; the layout it is added to takes ownership.
QWidget* ControllersView::card(const std::string& name, const std::string& role,
                               const std::optional<Status::PadColors>& colors) {
  auto* box = new QGroupBox;
  box->setObjectName(qs(name));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(12);
  col->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* title = label(qs(name), Font::headline);
  title->setObjectName("name");
  col->addWidget(title);
  auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (has("MPK")) {
    col->addWidget(new MPKDrawing);
    return box;
  }
  if (has("Launchpad") || has("APC")) {
    QString help =
        "Bottom 4 rows: left 4\u00D74 \u2014 DECK 1, right 4\u00D74 \u2014 DECK 2. In each, the "
        "bottom 8 pads are the deck's mode, the top 8 \u2014 the second mode (on the phone: hold "
        "a mode and tap another). Colours like on the screen.";
    if (has("APC"))
      help += " Faders 1\u20134 \u2014 DECK 1 stems, 5\u20138 \u2014 DECK 2 stems, 9 \u2014 "
              "crossfader. SHIFT \u2014 SHIFT.";
    auto* h = label(help, Font::callout, true);
    h->setObjectName("help");
    h->setWordWrap(true);
    col->addWidget(h);
    auto* note = new QWidget;
    note->setObjectName("untested");
    auto* nl = new QHBoxLayout(note);
    nl->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel;
    icon->setPixmap(glyph(Glyph::infoCircle, orange(), 12));
    nl->addWidget(icon);
    auto* t = label(
        "Built from the maker's documentation \u2014 not yet tested with a real unit. Tell us "
        "if something is off.",
        Font::caption);
    t->setStyleSheet("QLabel { color: rgb(255,149,0); }");
    t->setWordWrap(true);
    nl->addWidget(t, 1);
    col->addWidget(note);
    return box;
  }
  auto* picker = new QWidget;
  picker->setObjectName("role");
  picker->setMaximumWidth(360);
  auto* pr = new QHBoxLayout(picker);
  pr->setContentsMargins(0, 0, 0, 0);
  pr->setSpacing(0);
  auto* group = new QButtonGroup(picker);
  // In an exclusive group Qt refuses to uncheck the checked button, so the click handler could not
  // put the old state back.
  group->setExclusive(false);
  for (const auto& [text, value] : ROLES) {
    auto* b = new QPushButton(text);
    b->setObjectName(value);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setChecked(role == value);
    group->addButton(b);
    std::string v = value;
    // Name, value and role are captured by copy, since the handler outlives this call. The role is
    // the one the card was built with; a changed role brings a new card.
    connect(b, &QPushButton::clicked, this, [this, name, v, b, role] {
      // Nothing changes here: the picker follows the stored role once the model re-reads it.
      b->setChecked(role == v);
      roleFailures_.erase(name);
      // The reply may come after the page is gone; the QPointer is null then and the reply is
      // dropped.
      QPointer<ControllersView> self(this);
      model.model().setPadRole(name, v, [self, name](const std::optional<std::string>& failure) {
        // Success needs no work here, as the new role arrives with a status change.
        if (!self || !failure) return;
        self->roleFailures_[name] = "Not saved: " + *failure;
        self->redrawPads();
      });
    });
    pr->addWidget(b);
  }
  col->addWidget(picker);
  // The message stays with this controller through rebuilds until one of its role buttons is
  // clicked again.
  if (auto f = roleFailures_.find(name); f != roleFailures_.end()) {
    auto* failed = label(qs(f->second), Font::callout);
    failed->setObjectName("roleFailure");
    failed->setWordWrap(true);
    failed->setStyleSheet("QLabel { color: rgb(255,59,48); }");
    col->addWidget(failed);
  }
  col->addWidget(new PadDeviceDrawing(name.find("JP") != std::string::npos, role,
                                      colorsFor(colors, role)));
  return box;
}

}  // namespace marovek::app

#include "tools/app/windows/SetupView.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Clock.h"
#include "platform/Spawn.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

const char* const CHECK = "checkmark";

QString u(const char* text) { return QString::fromUtf8(text); }

void tint(QPushButton* b, QColor color) {
  b->setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 5px; "
                           "padding: 4px 14px; }")
                       .arg(color.name()));
}

QLabel* explanation(const QString& text, QWidget* parent) {
  QLabel* l = label(text, Font::callout, true, parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter);
  return l;
}

QWidget* symbol(Symbol s, QColor color, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(symbolPixmap(s, color, size));
  l->setAlignment(Qt::AlignCenter);
  return l;
}

QWidget* header(Symbol icon, const QString& title, bool granted, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setSpacing(10);
  col->setContentsMargins(0, 0, 0, 0);
  auto* art = new QLabel(w);
  QPixmap pm(72, 64);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.drawPixmap(14, 10, symbolPixmap(icon, QColor(0x80, 0x80, 0x80), 44));
    if (granted) p.drawPixmap(48, 40, symbolPixmap(Symbol::check, levelColor(Level::ok), 22));
  }
  art->setPixmap(pm);
  art->setAlignment(Qt::AlignCenter);
  if (granted) art->setObjectName(CHECK);
  col->addWidget(art, 0, Qt::AlignHCenter);
  col->addWidget(label(title, Font::title2, false, w), 0, Qt::AlignHCenter);
  return w;
}

QWidget* statusLine(const QString& text, bool ok, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(symbol(ok ? Symbol::check : Symbol::clock,
                        ok ? levelColor(Level::ok) : orange(), 18, w));
  row->addWidget(label(text, Font::headline, false, w));
  return w;
}

// The app's icon, dragged out as the program's file address.
class DragIcon : public QLabel {
 public:
  explicit DragIcon(QWidget* parent) : QLabel(parent) {
    setPixmap(symbolPixmap(Symbol::waveformFill, orange(), 44));
    setFixedSize(44, 44);
    setToolTip("Drag into the list in System Settings");
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(Permissions::program()))});
    drag->setMimeData(data);
    drag->setPixmap(pixmap());
    drag->exec(Qt::CopyAction);
  }
};

QWidget* appIconToDrag(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new DragIcon(w));
  row->addWidget(label("Not in the list? Drag this icon into it.", Font::callout, true, w));
  return w;
}

QWidget* column(int spacing, QWidget* parent, QVBoxLayout** layout) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(spacing);
  col->setAlignment(Qt::AlignCenter);
  *layout = col;
  return w;
}

}  // namespace

SetupView::SetupView(ModelObject& model, Permissions::Checks checks, QWidget* parent)
    : QWidget(parent), model_(model), perms_(std::make_unique<Permissions>(std::move(checks))) {
  setWindowTitle("Set Up MAROVEK Helper");
  setFixedSize(WIDTH, HEIGHT);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  progress_ = new QWidget(this);
  auto* bar = new QHBoxLayout(progress_);
  bar->setContentsMargins(32, 20, 32, 0);
  bar->setSpacing(6);
  for (int i = 0; i < 7; ++i) {
    auto* capsule = new QFrame(progress_);
    capsule->setFixedHeight(4);
    bar->addWidget(capsule, 1);
  }
  col->addWidget(progress_);

  auto* pageBox = new QWidget(this);
  pageArea_ = new QVBoxLayout(pageBox);
  pageArea_->setContentsMargins(48, 0, 48, 0);
  col->addWidget(pageBox, 1);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(24, 24, 24, 24);
  back_ = new QPushButton("Back", buttons);
  connect(back_, &QPushButton::clicked, this, [this] { setStepRaw(SetupSteps::back(stepRaw())); });
  primary_ = new QPushButton(buttons);
  primary_->setDefault(true);
  primary_->setAutoDefault(true);
  connect(primary_, &QPushButton::clicked, this, [this] {
    if (stepRaw() == 6) {
      defaults_.set("setupDone", Preferences::Value{true});
      defaults_.set("setupStep", Preferences::Value{int64_t{0}});
      closeWindow("setup");
      return;
    }
    setStepRaw(SetupSteps::next(stepRaw()));
  });
  row->addWidget(back_);
  row->addStretch(1);
  row->addWidget(primary_);
  col->addWidget(buttons);

  perms_->changed = [this] { apply(); };
  connect(&model_, &ModelObject::changed, this, [this] { apply(); });
  apply();
}

SetupView::~SetupView() { perms_->changed = nullptr; }

int64_t SetupView::stepRaw() const {
  auto v = defaults_.value("setupStep");
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(&v->v)) return *i;
  return 0;
}

void SetupView::setStepRaw(int64_t raw) {
  defaults_.set("setupStep", Preferences::Value{raw});
  apply();
}

bool SetupView::stepDone() const {
  const auto& s = model_.model().status();
  switch (stepRaw()) {
    case 1:
      return perms_->accessibility;
    case 2:
      return perms_->automation;
    case 3:
      return perms_->screen;
    case 4:
      return s && s->mapping.installed;
    case 5:
      return s && (s->iphone.midi || !s->iphone.wifi.empty());
    default:
      return true;
  }
}

void SetupView::apply() {
  int64_t raw = stepRaw();
  int64_t current = SetupSteps::from(raw) ? raw : 0;
  auto capsules = progress_->findChildren<QFrame*>();
  for (int i = 0; i < capsules.size(); ++i)
    capsules[i]->setStyleSheet(i <= current ? "background: #ff9500; border-radius: 2px;"
                                            : "background: rgba(128,128,128,0.15); "
                                              "border-radius: 2px;");
  back_->setVisible(raw >= 1 && raw <= 6);
  if (raw == 6) {
    primary_->setText("Finish");
    tint(primary_, orange());
  } else if (stepDone()) {
    primary_->setText("Continue");
    tint(primary_, orange());
  } else {
    primary_->setText("Skip for now");
    tint(primary_, QColor(0x8e, 0x8e, 0x93));
  }
  QWidget* next = page();
  if (page_) {
    pageArea_->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
  }
  page_ = next;
  pageArea_->addWidget(page_);
}

QWidget* SetupView::page() {
  switch (stepRaw()) {
    case 1:
    case 2:
    case 3:
      return permissionPage(static_cast<int>(stepRaw()));
    case 4:
      return seratoPage();
    case 5:
      return phonePage();
    case 6:
      return donePage();
    default:
      return welcomePage();
  }
}

QWidget* SetupView::welcomePage() {
  QVBoxLayout* col;
  QWidget* w = column(18, nullptr, &col);
  col->addWidget(symbol(Symbol::waveformFill, orange(), 96, w), 0, Qt::AlignHCenter);
  col->addWidget(label("Welcome to MAROVEK Remote", Font::title, false, w), 0, Qt::AlignHCenter);
  col->addWidget(explanation(
      u("Your iPhone or iPad becomes a controller for Serato DJ Pro \u2014 hot cues, stems, zozuv "
        "ozaz, the sampler and more. This Mac runs a small helper that connects the phone to "
        "Serato.\n\nSetup takes about two minutes: macOS will ask a few times for permission "
        "\u2014 just press Allow."),
      w));
  return w;
}

QWidget* SetupView::permissionPage(int step) {
  struct Page {
    Symbol icon;
    const char* title;
    const char* text;
    bool drag, restart;
  };
  static const Page pages[] = {
      {Symbol::keys, "Accessibility",
       "Lets the helper press keys in Serato (switching between crates and tracks) and turn on "
       "the iPhone as a MIDI device when you plug it in.\n\nPress Open, then switch on MAROVEK "
       "Helper in the list.",
       true, false},
      {Symbol::grid, "Automation",
       "Lets the helper press \u201cEnable\u201d for your iPhone in Audio MIDI Setup, so the "
       "cable connection works without you opening anything.\n\nPress Open and allow both "
       "requests (System Events and Audio MIDI Setup).",
       false, false},
      {Symbol::waveform, "Screen Recording",
       "The LIBRARY tab shows where Serato's cursor is. Serato doesn't share it, so the helper "
       "looks at Serato's library list \u2014 only that window, nothing is saved or sent "
       "anywhere.\n\nPress Open and switch on MAROVEK Helper. macOS asks to quit and reopen the "
       "helper \u2014 do it, setup continues here.",
       true, true},
  };
  const Page& p = pages[step - 1];
  bool granted = step == 1 ? perms_->accessibility
                 : step == 2 ? perms_->automation
                             : perms_->screen;
  QVBoxLayout* col;
  QWidget* w = column(18, nullptr, &col);
  col->addWidget(header(p.icon, u(p.title), granted, w), 0, Qt::AlignHCenter);
  col->addWidget(explanation(u(p.text), w));
  if (granted) {
    col->addWidget(statusLine("Allowed", true, w), 0, Qt::AlignHCenter);
    return w;
  }
  auto* open = new QPushButton("Open", w);
  tint(open, orange());
  connect(open, &QPushButton::clicked, this, [this, step] {
    if (step == 1) perms_->askAccessibility();
    else if (step == 2) perms_->askAutomation();
    else perms_->askScreen();
  });
  col->addWidget(open, 0, Qt::AlignHCenter);
  if (p.drag) col->addWidget(appIconToDrag(w), 0, Qt::AlignHCenter);
  if (p.restart) {
    auto* restart = new QPushButton("Already switched on? Restart the helper", w);
    restart->setFlat(true);
    restart->setStyleSheet("QPushButton { color: palette(link); border: none; }");
    connect(restart, &QPushButton::clicked, this, [] { relaunch(); });
    col->addWidget(restart, 0, Qt::AlignHCenter);
  }
  return w;
}

QWidget* SetupView::seratoPage() {
  const std::optional<Status>& s = model_.model().status();
  bool installed = s && s->mapping.installed;
  bool consent = s && s->mapping.consent ? *s->mapping.consent : true;
  QVBoxLayout* col;
  QWidget* w = column(14, nullptr, &col);
  col->addWidget(header(Symbol::grid, "Serato DJ Pro", installed, w), 0, Qt::AlignHCenter);
  col->addWidget(explanation(
      u("MAROVEK adds its controls to Serato's MIDI mapping on MIDI channels 9 and 11\u201315. "
        "Your own mapping stays: everything on other channels is kept, and a dated backup is "
        "saved in Music \u2192 _Serato_ \u2192 MIDI \u2192 MAROVEK backups. Your DJ controller "
        "keeps its own controls: MAROVEK turns off \u201cAllow Serato Hardware Remapping\u201d "
        "for it once."),
      w));
  if (s && s->mapping.conflicts && *s->mapping.conflicts >= 1) {
    QLabel* l = label(QString::number(*s->mapping.conflicts) +
                          u(" of your bindings use channels 9 and 11\u201315 and will be replaced."),
                      Font::callout, false, w);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
    l->setStyleSheet("color: #ff9500;");
    col->addWidget(l);
  }
  if (!consent) {
    auto* install = new QPushButton("Install Mapping", w);
    tint(install, orange());
    connect(install, &QPushButton::clicked, this, [this] { model_.model().allowMapping(); });
    col->addWidget(install, 0, Qt::AlignHCenter);
  } else if (installed) {
    QString text = "Mapping installed";
    if (s->mapping.theirs && *s->mapping.theirs >= 1)
      text += u(" \u2014 your ") + QString::number(*s->mapping.theirs) + " bindings kept";
    col->addWidget(statusLine(text, true, w), 0, Qt::AlignHCenter);
  } else {
    col->addWidget(statusLine(s && s->serato.running
                                  ? u("Quit Serato \u2014 the mapping installs automatically")
                                  : u("Installing\u2026"),
                              false, w),
                   0, Qt::AlignHCenter);
  }
  if (installed) {
    if (s->serato.paired)
      col->addWidget(statusLine("Connected to Serato", true, w), 0, Qt::AlignHCenter);
    else if (s->serato.running)
      col->addWidget(statusLine(u("Connecting to Serato\u2026"), false, w), 0, Qt::AlignHCenter);
    else
      col->addWidget(statusLine("Open Serato DJ Pro", false, w), 0, Qt::AlignHCenter);
    if (std::optional<Trouble> trouble = seratoTrouble(s)) {
      auto* box = new QFrame(w);
      box->setObjectName("trouble");
      box->setStyleSheet("QFrame#trouble { background: rgba(255,149,0,0.10); border-radius: 8px; }");
      auto* inner = new QVBoxLayout(box);
      inner->setContentsMargins(10, 10, 10, 10);
      inner->setSpacing(8);
      auto* top = new QHBoxLayout();
      top->setSpacing(8);
      top->addWidget(symbol(Symbol::warning, orange(), 16, box), 0, Qt::AlignTop);
      QLabel* text = label(qs(trouble->text), Font::callout, false, box);
      text->setWordWrap(true);
      top->addWidget(text, 1);
      inner->addLayout(top);
      auto* buttons = new QHBoxLayout();
      if (trouble->button) {
        auto* b = new QPushButton(qs(*trouble->button), box);
        connect(b, &QPushButton::clicked, this, [action = trouble->action] {
          if (action) action();
        });
        buttons->addWidget(b);
      }
      auto* report = new QPushButton(u("Send Report\u2026"), box);
      connect(report, &QPushButton::clicked, this, [] {
        if (AppActions::shared().makeReport) AppActions::shared().makeReport();
      });
      buttons->addWidget(report);
      inner->addLayout(buttons);
      col->addWidget(box);
    }
  }
  if (!model_.model().reachable())
    col->addWidget(statusLine(u("Starting the helper\u2026"), false, w), 0, Qt::AlignHCenter);
  return w;
}

QWidget* SetupView::phonePage() {
  const std::optional<Status>& s = model_.model().status();
  QVBoxLayout* col;
  QWidget* w = column(14, nullptr, &col);
  col->addWidget(header(Symbol::keys, "Connect your iPhone or iPad", stepDone(), w), 0,
                 Qt::AlignHCenter);
  auto* steps = new QVBoxLayout();
  steps->setSpacing(8);
  for (const char* t : {"1. Install MAROVEK Remote on the iPhone or iPad and open it.",
                        "2. Cable (best for live sets): plug it into this Mac \u2014 that's it.",
                        "3. Wi-Fi: same network as this Mac. In the app tap \u2699\ufe0e \u2192 "
                        "REQUEST, then press Allow here."}) {
    QLabel* l = label(u(t), Font::callout, false, w);
    l->setWordWrap(true);
    steps->addWidget(l);
  }
  col->addLayout(steps);
  if (s) {
    if (s->iphone.cable)
      col->addWidget(statusLine(s->iphone.midi ? u("iPhone connected by cable")
                                               : u("Turning on the iPhone as MIDI\u2026"),
                                s->iphone.midi, w),
                     0, Qt::AlignHCenter);
    const auto& devices = s->devices ? *s->devices : std::vector<Status::Device>{};
    for (const Status::Device& d : devices) {
      if (d.requested != true || d.trusted) continue;
      auto* row = new QWidget(w);
      auto* l = new QHBoxLayout(row);
      l->setContentsMargins(0, 0, 0, 0);
      l->addWidget(symbol(Symbol::wifi, orange(), 18, row), 0, Qt::AlignVCenter);
      l->addWidget(label(qs(d.name) + " asks to connect", Font::callout, false, row));
      l->addStretch(1);
      auto* allow = new QPushButton("Allow", row);
      tint(allow, orange());
      connect(allow, &QPushButton::clicked, this,
              [this, id = d.id] { model_.model().device("connect", id); });
      l->addWidget(allow);
      col->addWidget(row);
    }
    for (const Status::Device& d : devices)
      if (d.trusted && d.online)
        col->addWidget(statusLine(qs(d.name) + " connected over Wi-Fi", true, w), 0,
                       Qt::AlignHCenter);
  }
  return w;
}

QWidget* SetupView::donePage() {
  QVBoxLayout* col;
  QWidget* w = column(16, nullptr, &col);
  col->addWidget(symbol(Symbol::check, levelColor(Level::ok), 64, w), 0, Qt::AlignHCenter);
  col->addWidget(label("You're all set", Font::title, false, w), 0, Qt::AlignHCenter);
  col->addWidget(explanation("MAROVEK Helper lives in the menu bar. Its icon is green when "
                             "everything is connected.",
                             w));
  col->addSpacing(8);
  auto* login = new QCheckBox("Start MAROVEK Helper when I log in", w);
  login->setChecked(perms_->login);
  connect(login, &QCheckBox::toggled, this, [this](bool on) { perms_->setLogin(on); });
  col->addWidget(login, 0, Qt::AlignHCenter);
  return w;
}

std::optional<double>& SetupView::unpairedSince() {
  static std::optional<double> since;
  return since;
}

std::optional<SetupView::Trouble> SetupView::seratoTrouble(const std::optional<Status>& status) {
  std::optional<double>& since = unpairedSince();
  if (!status || !status->serato.running || status->serato.paired) {
    since.reset();
    return std::nullopt;
  }
  const auto& others = status->serato.otherRemotes;
  if (others && !others->empty()) {
    std::string names;
    for (const auto& n : *others) names += (names.empty() ? "" : ", ") + n;
    return Trouble{"Another Serato Remote is connected (" + names +
                       "). Close it \u2014 Serato takes one remote at a time.",
                   std::nullopt, [] {}};
  }
  double now = static_cast<double>(Clock::current().timerNs()) / 1e6;
  if (!since) since = now;
  if (now - *since > 20000)
    return Trouble{"Serato doesn't connect. Allow Local Network for Serato DJ Pro and MAROVEK "
                   "Helper, then restart Serato. Still nothing \u2014 click Send Report.",
                   "Open Local Network Settings",
                   [] { Permissions::openPane("Privacy_LocalNetwork"); }};
  return std::nullopt;
}

void SetupView::relaunch() {
  std::string script = "while kill -0 " + std::to_string(getpid()) +
                       " 2>/dev/null; do sleep 0.2; done; exec \"$0\"";
  Spawn::start("/bin/sh", {"-c", script, Permissions::program()});
  if (AppActions::shared().quit) AppActions::shared().quit();
}

}  // namespace marovek::app

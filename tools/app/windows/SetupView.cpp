/*
 * Leads the user through a first setup in seven steps, numbered 0 to 6. The step lives in the
 * preferences and not in a member, so it survives a restart of the program. Button presses,
 * permission changes and model changes all end in apply(), which redraws the progress bar and
 * buttons, builds a new page only when the step has changed, and then runs update_. Each page
 * function builds its widgets once and, where they can change, leaves an update_ closure holding
 * pointers to them, so that closure must be dropped together with its page. The small classes at
 * the top draw headers, status lines and lists of rows that keep their widgets between updates.
 */
#include "tools/app/windows/SetupView.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>
#include <map>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Spawn.h"
#include "tools/app/program/ModelObject.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/Style.h"

namespace marovek::app {

namespace {

// The object name a header's picture carries while its step is done, which makes that state
// findable from outside the class.
const char* const CHECK = "checkmark";

QString u(const char* text) { return QString::fromUtf8(text); }

// Replaces the button's whole style sheet. The colour is written as #rrggbb, so an alpha value
// would be lost.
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

// A page's header: the symbol with a green badge once the step is done, and the title.
class Header : public QWidget {
 public:
  Header(Symbol icon, const QString& title, QWidget* parent) : QWidget(parent), icon_(icon) {
    auto* col = new QVBoxLayout(this);
    col->setSpacing(10);
    col->setContentsMargins(0, 0, 0, 0);
    art_ = new QLabel(this);
    art_->setAlignment(Qt::AlignCenter);
    col->addWidget(art_, 0, Qt::AlignHCenter);
    col->addWidget(label(title, Font::title2, false, this), 0, Qt::AlignHCenter);
    // Drawn directly, because setGranted(false) would see no difference from the starting value
    // and leave the picture empty.
    draw(false);
  }
  void setGranted(bool granted) {
    if (granted != granted_) draw(granted);
  }

 private:
  void draw(bool granted) {
    granted_ = granted;
    // Taking the sizes as pixels, the icon spans 14 to 58 across and 10 to 54 down, and the badge
    // 48 to 70 and 40 to 62. Both fit in 72 by 64, with the badge over the icon's lower right
    // corner.
    QPixmap pm(72, 64);
    pm.fill(Qt::transparent);
    {
      // The block ends the painter before the pixmap is handed to the label.
      QPainter p(&pm);
      p.drawPixmap(14, 10, symbolPixmap(icon_, QColor(0x80, 0x80, 0x80), 44));
      if (granted) p.drawPixmap(48, 40, symbolPixmap(Symbol::check, levelColor(Level::ok), 22));
    }
    art_->setPixmap(pm);
    art_->setObjectName(granted ? CHECK : "");
  }

  Symbol icon_;
  QLabel* art_;
  bool granted_ = false;
};

// A green check or an orange clock, and a text in the headline font.
class StatusLine : public QWidget {
 public:
  // Starts with neither symbol nor text; both appear with the first set().
  explicit StatusLine(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    text_ = label("", Font::headline, false, this);
    row->addWidget(symbol_);
    row->addWidget(text_);
  }
  StatusLine(const QString& text, bool ok, QWidget* parent) : StatusLine(parent) {
    set(text, ok);
  }
  void set(const QString& text, bool ok) {
    if (text_->text() != text) text_->setText(text);
    // ok_ starts as false, so a first set() with false would look unchanged; the test for a null
    // pixmap makes the clock appear then too.
    if (ok_ != ok || symbol_->pixmap().isNull()) {
      ok_ = ok;
      symbol_->setPixmap(
          symbolPixmap(ok ? Symbol::check : Symbol::clock, ok ? levelColor(Level::ok) : orange(), 18));
    }
  }

 private:
  QLabel* symbol_;
  QLabel* text_;
  bool ok_ = false;
};

// Rows kept by key in a column: a key that stays keeps its widget, so a press on it survives
// a change of the rows around it.
class KeyedRows {
 public:
  using Make = std::function<QWidget*(const std::string& key)>;
  using Set = std::function<void(QWidget* row, const QString& text)>;
  // make builds the widget for a new key, and set puts the current text into a row, new or kept.
  // The column must hold nothing but these rows, because show() uses list positions as layout
  // positions.
  KeyedRows(QVBoxLayout* column, Make make, Set set, Qt::Alignment align = {})
      : column_(column), make_(std::move(make)), set_(std::move(set)), align_(align) {}

  // Brings the column to the wanted rows in the wanted order. With A, B, C shown and C, A wanted,
  // B is dropped, C is moved from place 1 to 0, and A is then already at place 1 and stays
  // untouched.
  void show(const std::vector<std::pair<std::string, QString>>& wanted) {
    // QPointer turns null when Qt deletes a row, for example with its parent, so a dead row is
    // built anew and not reused.
    std::map<std::string, QPointer<QWidget>> kept;
    std::vector<QWidget*> order;
    for (const auto& [key, text] : wanted) {
      // For a repeated key the first text wins.
      if (kept.count(key)) continue;  // one row per key
      auto it = rows_.find(key);
      QWidget* row = it != rows_.end() && it->second ? it->second.data() : make_(key);
      set_(row, text);
      kept[key] = row;
      order.push_back(row);
    }
    for (auto& [key, row] : rows_)
      if (row && !kept.count(key)) {
        // Hidden at once but deleted later, since this can run while one of the row's own signals
        // is still being handled.
        column_->removeWidget(row);
        row->hide();
        row->deleteLater();
      }
    for (size_t i = 0; i < order.size(); ++i) {
      // indexOf() gives -1 for a row not yet in the layout, so new rows take the same path as
      // moved ones.
      if (column_->indexOf(order[i]) == static_cast<int>(i)) continue;
      column_->removeWidget(order[i]);
      column_->insertWidget(static_cast<int>(i), order[i], 0, align_);
    }
    rows_ = std::move(kept);
  }

 private:
  QVBoxLayout* column_;
  Make make_;
  Set set_;
  Qt::Alignment align_;
  std::map<std::string, QPointer<QWidget>> rows_;
};

// The app's icon, dragged out as the program's file address.
class DragIcon : public QLabel {
 public:
  explicit DragIcon(QWidget* parent) : QLabel(parent) {
    setPixmap(symbolPixmap(Symbol::waveformFill, orange(), 44));
    setFixedSize(44, 44);
    setObjectName("appIcon");
    setToolTip("Drag into a terminal to get the helper's path");
  }

 protected:
  // The drag starts with the press itself. Qt disposes of the drag object, which in turn owns the
  // mime data, so neither is deleted here.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(Permissions::program()))});
    drag->setMimeData(data);
    drag->setPixmap(pixmap());
    // Only copying is offered, so a drop target is not invited to move the program file.
    drag->exec(Qt::CopyAction);
  }
};

QWidget* appIconToDrag(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new DragIcon(w));
  row->addWidget(label("Need to start it from your desktop? Drag this icon into a terminal.",
                      Font::callout, true, w));
  return w;
}

// Makes a page's empty root widget and hands its layout back through the last parameter. The side
// margins come from pageArea_, so there are none here.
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

// Builds the frame that stays: progress bar, page area and buttons. The page itself comes from the
// apply() at the end, once both sources of change are connected.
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
  // One capsule for each step from 0 to 6. A new step needs one more here, as well as changes to
  // the tests for 6 and the switches in stepDone() and page().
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
    // On the last step the button ends setup: it notes that setup is done, puts the step back to 0
    // so a later opening starts at the welcome page, and closes the window.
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

// Cut first, so that nothing perms_ reports while the members are torn down can call apply() on a
// view that is half gone.
SetupView::~SetupView() { perms_->changed = nullptr; }

int64_t SetupView::stepRaw() const {
  auto v = defaults_.value("setupStep");
  if (!v) return 0;
  // Only a 64-bit integer is accepted; a missing value or one of another type counts as step 0.
  if (auto* i = std::get_if<int64_t>(&v->v)) return *i;
  return 0;
}

// The step is stored before apply() reads it back, so the preferences stay the single source.
void SetupView::setStepRaw(int64_t raw) {
  defaults_.set("setupStep", Preferences::Value{raw});
  apply();
}

// Decides between "Continue" and "Skip for now"; it does not block moving on. Without a status,
// steps 4 and 5 count as not done, while the welcome and last pages count as done.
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
      // A plugged-in cable is not enough: either its MIDI must be on or a phone must be there over
      // Wi-Fi.
      return s && (s->iphone.midi || !s->iphone.wifi.empty());
    default:
      return true;
  }
}

void SetupView::apply() {
  int64_t raw = stepRaw();
  // A stored number that is no step lights the bar as step 0, in line with page(), which shows the
  // welcome page for it.
  int64_t current = SetupSteps::from(raw) ? raw : 0;
  // The capsules are the only frames below progress_ and come in the order they were made, so
  // index equals step. At step 2, capsules 0 to 2 are orange.
  auto capsules = progress_->findChildren<QFrame*>();
  for (int i = 0; i < capsules.size(); ++i) {
    QString style = i <= current ? "background: #ff9500; border-radius: 2px;"
                                 : "background: rgba(128,128,128,0.15); border-radius: 2px;";
    if (capsules[i]->styleSheet() != style) capsules[i]->setStyleSheet(style);
  }
  // Also hides the button for a stored number outside the steps.
  back_->setVisible(raw >= 1 && raw <= 6);
  QString title = raw == 6 ? "Finish" : stepDone() ? "Continue" : "Skip for now";
  // The text alone tells whether to recolour: "Finish" and "Continue" go with orange, "Skip for
  // now" with grey.
  if (primary_->text() != title) {
    primary_->setText(title);
    tint(primary_, raw == 6 || stepDone() ? orange() : QColor(0x8e, 0x8e, 0x93));
  }
  // A new page only when the step changes; otherwise the shown one is brought up to date.
  if (pageStep_ != raw) {
    if (page_) {
      pageArea_->removeWidget(page_);
      page_->hide();
      // Deleted later and not at once, because apply() may have been reached from a click on that
      // very page.
      page_->deleteLater();
    }
    // The old closure points at widgets of the page being removed. It is cleared before page()
    // runs, since the welcome page sets none of its own and would otherwise leave the old one in
    // place.
    update_ = nullptr;
    troubleAction_ = nullptr;
    page_ = page(raw);
    pageStep_ = raw;
    pageArea_->addWidget(page_);
  }
  // Runs for a fresh page too, which is how its changing parts get their first values.
  if (update_) update_();
}

QWidget* SetupView::page(int64_t step) {
  switch (step) {
    case 1:
    case 2:
    case 3:
      return permissionPage(static_cast<int>(step));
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
        "ozaz, the sampler and more. This computer runs a small helper that connects the phone "
        "to Serato.\n\nSetup takes about two minutes: the helper checks a few things on this "
        "computer \u2014 where one is missing, just press Open."),
      w));
  return w;
}

// One layout for steps 1 to 3, filled from the table below; the flags add the draggable icon and
// the restart link.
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
       "the iPhone as a MIDI device when you plug it in.\n\nPress Open and follow the steps to "
       "let MAROVEK Helper press keys on this display.",
       true, false},
      {Symbol::grid, "Automation",
       "Lets the helper switch on your iPhone's MIDI through the JACK audio server, so the "
       "cable connection works without you opening anything.\n\nPress Open and start the JACK "
       "server as it says.",
       false, false},
      {Symbol::waveform, "Screen Recording",
       "The LIBRARY tab shows where Serato's cursor is. Serato doesn't share it, so the helper "
       "looks at Serato's library list \u2014 only that window, nothing is saved or sent "
       "anywhere.\n\nPress Open and follow the steps for MAROVEK Helper. If they ask you to "
       "quit and reopen the helper \u2014 do it, setup continues here.",
       true, true},
  };
  // The table starts at 0 and the steps at 1, so only 1, 2 and 3 may be passed in.
  const Page& p = pages[step - 1];
  QVBoxLayout* col;
  QWidget* w = column(18, nullptr, &col);
  auto* head = new Header(p.icon, u(p.title), w);
  col->addWidget(head, 0, Qt::AlignHCenter);
  col->addWidget(explanation(u(p.text), w));
  auto* allowed = new StatusLine("Allowed", true, w);
  col->addWidget(allowed, 0, Qt::AlignHCenter);
  auto* open = new QPushButton("Open", w);
  tint(open, orange());
  // Only asks; the page changes when perms_ reports the outcome through changed and apply() runs
  // update_.
  connect(open, &QPushButton::clicked, this, [this, step] {
    if (step == 1) perms_->askAccessibility();
    else if (step == 2) perms_->askAutomation();
    else perms_->askScreen();
  });
  col->addWidget(open, 0, Qt::AlignHCenter);
  QWidget* drag = p.drag ? appIconToDrag(w) : nullptr;
  if (drag) col->addWidget(drag, 0, Qt::AlignHCenter);
  QPushButton* restart = nullptr;
  if (p.restart) {
    restart = new QPushButton("Already switched on? Restart the helper", w);
    restart->setFlat(true);
    restart->setStyleSheet("QPushButton { color: palette(link); border: none; }");
    connect(restart, &QPushButton::clicked, this, [] { relaunch(); });
    col->addWidget(restart, 0, Qt::AlignHCenter);
  }
  // "Allowed" and the Open button swap places. The icon and the restart link, where the page has
  // them, are null otherwise and show only while the permission is missing.
  update_ = [this, step, head, allowed, open, drag, restart] {
    bool granted = step == 1   ? perms_->accessibility
                   : step == 2 ? perms_->automation
                               : perms_->screen;
    head->setGranted(granted);
    allowed->setVisible(granted);
    open->setVisible(!granted);
    if (drag) drag->setVisible(!granted);
    if (restart) restart->setVisible(!granted);
  };
  return w;
}

// Shows the mapping's state, the connection and, where needed, a box with a remedy. Everything
// that can change is set in the update_ closure at the end.
QWidget* SetupView::seratoPage() {
  QVBoxLayout* col;
  QWidget* w = column(14, nullptr, &col);
  auto* head = new Header(Symbol::grid, "Serato DJ Pro", w);
  col->addWidget(head, 0, Qt::AlignHCenter);
  col->addWidget(explanation(
      u("MAROVEK adds its controls to Serato's MIDI mapping on MIDI channels 9 and 11\u201315. "
        "Your own mapping stays: everything on other channels is kept, and a dated backup is "
        "saved in Music \u2192 _Serato_ \u2192 MIDI \u2192 MAROVEK backups. Your DJ controller "
        "keeps its own controls: MAROVEK turns off \u201cAllow Serato Hardware Remapping\u201d "
        "for it once."),
      w));
  QLabel* conflicts = label("", Font::callout, false, w);
  conflicts->setWordWrap(true);
  conflicts->setAlignment(Qt::AlignHCenter);
  conflicts->setStyleSheet("color: #ff9500;");
  col->addWidget(conflicts);
  auto* install = new QPushButton("Install Mapping", w);
  tint(install, orange());
  QLabel* installFailed = label("", Font::callout, false, w);
  installFailed->setObjectName("installFailed");
  installFailed->setWordWrap(true);
  installFailed->setAlignment(Qt::AlignHCenter);
  installFailed->setStyleSheet("color: #ff3b30;");
  installFailed->hide();
  // The answer from allowMapping() may come after the user has left this page; the pointer is null
  // by then and the callback returns early.
  QPointer<QLabel> failedLine(installFailed);
  connect(install, &QPushButton::clicked, this, [this, failedLine] {
    // Clears the message of an earlier attempt before a new one starts.
    failedLine->hide();
    model_.model().allowMapping([failedLine](const std::optional<std::string>& failure) {
      if (!failedLine || !failure) return;
      failedLine->setText(qs("Not installed: " + *failure));
      failedLine->show();
    });
  });
  col->addWidget(install, 0, Qt::AlignHCenter);
  col->addWidget(installFailed);
  auto* mapping = new StatusLine(w);
  col->addWidget(mapping, 0, Qt::AlignHCenter);
  auto* connection = new StatusLine(w);
  col->addWidget(connection, 0, Qt::AlignHCenter);

  auto* box = new QFrame(w);
  box->setObjectName("trouble");
  box->setStyleSheet("QFrame#trouble { background: rgba(255,149,0,0.10); border-radius: 8px; }");
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setSpacing(8);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  top->addWidget(symbol(Symbol::warning, orange(), 16, box), 0, Qt::AlignTop);
  QLabel* troubleText = label("", Font::callout, false, box);
  troubleText->setWordWrap(true);
  top->addWidget(troubleText, 1);
  inner->addLayout(top);
  auto* buttons = new QHBoxLayout();
  auto* troubleButton = new QPushButton(box);
  connect(troubleButton, &QPushButton::clicked, this, [this] {
    // Runs a copy, because the action may lead to an update that replaces troubleAction_ while it
    // is still executing.
    if (auto action = troubleAction_) action();
  });
  buttons->addWidget(troubleButton);
  auto* report = new QPushButton(u("Send Report\u2026"), box);
  connect(report, &QPushButton::clicked, this, [] {
    if (AppActions::shared().makeReport) AppActions::shared().makeReport();
  });
  buttons->addWidget(report);
  inner->addLayout(buttons);
  col->addWidget(box);
  auto* starting = new StatusLine(u("Starting the helper\u2026"), false, w);
  col->addWidget(starting, 0, Qt::AlignHCenter);

  update_ = [=, this] {
    const std::optional<Status>& s = model_.model().status();
    bool installed = s && s->mapping.installed;
    // Consent counts as given when there is no status or the status doesn't say. The Install
    // button therefore appears only on a clear no, and with no status at all the line reads
    // "Installing…".
    bool consent = s && s->mapping.consent ? *s->mapping.consent : true;
    head->setGranted(installed);
    bool conflicting = s && s->mapping.conflicts && *s->mapping.conflicts >= 1;
    if (conflicting)
      conflicts->setText(QString::number(*s->mapping.conflicts) +
                         u(" of your bindings use channels 9 and 11\u201315 and will be replaced."));
    conflicts->setVisible(conflicting);
    install->setVisible(!consent);
    mapping->setVisible(consent);
    // installed is true only with a status present, so s can be read here without another test.
    // The same holds for the connection block below.
    if (consent && installed) {
      QString text = "Mapping installed";
      if (s->mapping.theirs && *s->mapping.theirs >= 1)
        text += u(" \u2014 your ") + QString::number(*s->mapping.theirs) + " bindings kept";
      mapping->set(text, true);
    } else if (consent) {
      mapping->set(s && s->serato.running
                       ? u("Quit Serato \u2014 the mapping installs automatically")
                       : u("Installing\u2026"),
                   false);
    }
    connection->setVisible(installed);
    std::optional<Trouble> trouble;
    if (installed) {
      if (s->serato.paired) connection->set("Connected to Serato", true);
      else if (s->serato.running) connection->set(u("Connecting to Serato\u2026"), false);
      else connection->set("Open Serato DJ Pro", false);
      trouble = seratoTrouble(s);
    }
    box->setVisible(trouble.has_value());
    // Assigned on each update, so a remedy from an earlier trouble cannot stay behind the button.
    troubleAction_ = trouble ? trouble->action : nullptr;
    if (trouble) {
      if (troubleText->text() != qs(trouble->text)) troubleText->setText(qs(trouble->text));
      // Some troubles have no remedy to offer; the box then shows its text and the report button
      // only.
      troubleButton->setVisible(trouble->button.has_value());
      if (trouble->button) troubleButton->setText(qs(*trouble->button));
    }
    starting->setVisible(!model_.model().reachable());
  };
  return w;
}

QWidget* SetupView::phonePage() {
  QVBoxLayout* col;
  QWidget* w = column(14, nullptr, &col);
  auto* head = new Header(Symbol::keys, "Connect your iPhone or iPad", w);
  col->addWidget(head, 0, Qt::AlignHCenter);
  auto* steps = new QVBoxLayout();
  steps->setSpacing(8);
  for (const char* t : {"1. Install MAROVEK Remote on the iPhone or iPad and open it.",
                        "2. Cable (best for live sets): plug it into this computer \u2014 that's "
                        "it.",
                        "3. Wi-Fi: same network as this computer. In the app tap \u2699\ufe0e "
                        "\u2192 REQUEST, then press Allow here."}) {
    QLabel* l = label(u(t), Font::callout, false, w);
    l->setWordWrap(true);
    steps->addWidget(l);
  }
  col->addLayout(steps);
  auto* cable = new StatusLine(w);
  col->addWidget(cable, 0, Qt::AlignHCenter);
  // The two lists get a column each, because KeyedRows places its rows by index from 0 and would
  // push aside anything else in the same layout.
  auto* waitingColumn = new QVBoxLayout();
  waitingColumn->setSpacing(14);
  col->addLayout(waitingColumn);
  auto* connectedColumn = new QVBoxLayout();
  connectedColumn->setSpacing(14);
  col->addLayout(connectedColumn);

  // Shared so that the closure in update_, which has to be copyable, can hold it. The rows'
  // bookkeeping lives until that closure is dropped with the page.
  auto waiting = std::make_shared<KeyedRows>(
      waitingColumn,
      [this, w](const std::string& id) -> QWidget* {
        auto* row = new QWidget(w);
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(symbol(Symbol::wifi, orange(), 18, row), 0, Qt::AlignVCenter);
        QLabel* name = label("", Font::callout, false, row);
        name->setObjectName("name");
        l->addWidget(name);
        l->addStretch(1);
        auto* allow = new QPushButton("Allow", row);
        tint(allow, orange());
        // The id is captured by value; as a row stays tied to its key, the button still means the
        // same device after others come or go.
        connect(allow, &QPushButton::clicked, this, [this, id] { model_.model().device("connect", id); });
        l->addWidget(allow);
        return row;
      },
      [](QWidget* row, const QString& text) {
        // Finds the label by the object name given when the row was made; the two must stay equal.
        auto* name = row->findChild<QLabel*>("name");
        if (name->text() != text) name->setText(text);
      });
  // Each row made here is a StatusLine, which is what makes the cast in the setter valid.
  auto connected = std::make_shared<KeyedRows>(
      connectedColumn, [w](const std::string&) -> QWidget* { return new StatusLine(w); },
      [](QWidget* row, const QString& text) { static_cast<StatusLine*>(row)->set(text, true); },
      Qt::AlignHCenter);

  update_ = [this, head, cable, waiting, connected] {
    const std::optional<Status>& s = model_.model().status();
    head->setGranted(stepDone());
    cable->setVisible(s && s->iphone.cable);
    if (s && s->iphone.cable)
      cable->set(s->iphone.midi ? u("iPhone connected by cable")
                                : u("Turning on the iPhone as MIDI\u2026"),
                 s->iphone.midi);
    std::vector<std::pair<std::string, QString>> asking, online;
    if (s && s->devices)
      for (const Status::Device& d : *s->devices) {
        // An untrusted device that asks goes in the first list, a trusted one that is online in
        // the second. One that is trusted but offline appears in neither, so after Allow a row
        // moves over once the device is online.
        if (d.requested == true && !d.trusted) asking.emplace_back(d.id, qs(d.name) + " asks to connect");
        if (d.trusted && d.online) online.emplace_back(d.id, qs(d.name) + " connected over Wi-Fi");
      }
    waiting->show(asking);
    connected->show(online);
  };
  return w;
}

QWidget* SetupView::donePage() {
  QVBoxLayout* col;
  QWidget* w = column(16, nullptr, &col);
  col->addWidget(symbol(Symbol::check, levelColor(Level::ok), 64, w), 0, Qt::AlignHCenter);
  col->addWidget(label("You're all set", Font::title, false, w), 0, Qt::AlignHCenter);
  col->addWidget(explanation("MAROVEK Helper lives in the system tray. Its icon is green when "
                             "everything is connected.",
                             w));
  col->addSpacing(8);
  auto* login = new QCheckBox("Start MAROVEK Helper when I log in", w);
  // Fires for any change of the tick, also one made in code, which is why the update below
  // silences it.
  connect(login, &QCheckBox::toggled, this, [this](bool on) { perms_->setLogin(on); });
  col->addWidget(login, 0, Qt::AlignHCenter);
  update_ = [this, login] {
    if (login->isChecked() == perms_->login) return;
    // Without the blocker, showing the stored setting would count as a click and write it again
    // through setLogin().
    QSignalBlocker quiet(login);
    login->setChecked(perms_->login);
  };
  return w;
}

// One value for the whole program, not one per view, so the wait goes on counting when the page is
// left and opened again. It is returned by reference for callers to set or clear.
std::optional<double>& SetupView::unpairedSince() {
  static std::optional<double> since;
  return since;
}

// Gives the advice to show while the DJ program runs but has not paired, or none. Another remote
// is reported at once; otherwise pairing gets twenty seconds before the network is named as the
// likely cause.
std::optional<SetupView::Trouble> SetupView::seratoTrouble(const std::optional<Status>& status) {
  std::optional<double>& since = unpairedSince();
  if (!status || !status->serato.running || status->serato.paired) {
    // Not running or already paired ends the wait, so the next attempt gets the full time again.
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
  // Nanoseconds divided by 1e6 are milliseconds, so the limit of 20000 is 20 seconds. With a start
  // at 5000, a call at 25000 still gives nothing and one at 25001 gives the advice. The time is
  // looked at only when an update calls in; no timer runs here.
  double now = static_cast<double>(Clock::current().timerNs()) / 1e6;
  if (!since) since = now;
  if (now - *since > 20000)
    return Trouble{"Serato doesn't connect. Let Serato DJ Pro and MAROVEK Helper reach the "
                   "local network (Avahi running, the firewall open to it), then restart "
                   "Serato. Still nothing \u2014 click Send Report.",
                   "Show Local Network Steps",
                   [] { Permissions::openPane("Privacy_LocalNetwork"); }};
  return std::nullopt;
}

// Restarts the program through a small shell that waits for this process to end. The setup step is
// in the preferences, so the new process can pick it up from there.
void SetupView::relaunch() {
  // kill -0 sends no signal and only tests whether the process still exists, here every 0.2
  // seconds. Waiting keeps the old and new process from running side by side. $0 is the argument
  // after the script, so the program's path needs no quoting inside the script text.
  std::string script = "while kill -0 " + std::to_string(getpid()) +
                       " 2>/dev/null; do sleep 0.2; done; exec \"$0\"";
  // Must come before the quit, since the waiting shell has to be running before this process goes
  // away.
  Spawn::start("/bin/sh", {"-c", script, Permissions::program()});
  if (AppActions::shared().quit) AppActions::shared().quit();
}

}  // namespace marovek::app

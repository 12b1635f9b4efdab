/*
 * Keeps four flags about this computer up to date and guides the user when one is missing. The
 * constructor reads them once, then tick() repeats refresh() every second through the main queue,
 * and `changed` fires when a flag differs. The checks are passed in as functions, so the class
 * itself does not know how they are answered. The ask methods do not change anything: they lead to
 * openPane(), which hands an instruction text to the handler set in paneShown().
 */
#include "tools/app/Permissions.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/Queue.h"
#include "platform/checks/DisplayInput.h"
#include "platform/checks/JackServer.h"
#include "platform/checks/ScreenAccess.h"
#include "tools/app/Autostart.h"
#include "tools/app/Files.h"

namespace marovek::app {

// The range check has to come before the cast, and its 6 is SetupStep::done. A step added to the
// enum needs new bounds here and in next() and back().
std::optional<SetupStep> SetupSteps::from(int64_t raw) {
  if (raw < 0 || raw > 6) return std::nullopt;
  return static_cast<SetupStep>(raw);
}

int64_t SetupSteps::next(int64_t raw) {
  if (raw >= 1 && raw <= 5) return raw + 1;
  if (raw == 6) return 6;
  return 1;
}

int64_t SetupSteps::back(int64_t raw) { return raw >= 2 && raw <= 6 ? raw - 1 : 0; }

std::string Permissions::program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool Permissions::loginItem(const std::string& configHome, const std::string& program) {
  std::string path = Autostart::path(configHome);
  std::error_code ec;
  // A missing file simply means that the login item is off.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto e = Autostart::read(readWhole(path));
  // The comparison is exact, so an entry that starts a copy at another path counts as off. The
  // emptiness test has to stand before front().
  return e && !e->hidden && e->exec && !e->exec->empty() && e->exec->front() == program;
}

bool Permissions::setLoginItem(const std::string& configHome, const std::string& program,
                               bool on) {
  std::string path = Autostart::path(configHome);
  std::error_code ec;
  // remove() returns false without an error when the file did not exist, so switching off an
  // absent entry counts as success.
  if (!on) return std::filesystem::remove(path, ec) || !ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The entry is written beside its target and then renamed over it, so a session reading the
  // directory finds the old file or the new one, never half of one.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << Autostart::entry(program);
    // Flushing brings out a failed open or write before the rename could replace a good entry. The
    // block closes the stream first.
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

Permissions::Checks Permissions::systemChecks() {
  return {
      .accessibility = DisplayInput::available,
      .screen = ScreenAccess::readable,
      .automation = automationGranted,
      .login = [] { return loginItem(Autostart::configHome(), program()); },
      .setLogin = [](bool on) { setLoginItem(Autostart::configHome(), program(), on); },
  };
}

Permissions::Permissions(Checks checks) : checks_(std::move(checks)) {
  // `changed` cannot be set yet, so the first values are not announced; the owner reads the flags
  // itself.
  refresh();
  tick();
}

Permissions::~Permissions() { *alive_ = false; }

// Each tick schedules the next only after its own refresh, so a slow check delays the following
// one instead of piling up timers.
void Permissions::tick() {
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(std::chrono::seconds(1), [this, alive] {
    if (!alive.lock()) return;
    refresh();
    tick();
  });
}

void Permissions::refresh() {
  bool was[] = {accessibility, screen, automation, login};
  // A check that was not supplied counts as not granted.
  accessibility = checks_.accessibility && checks_.accessibility();
  screen = checks_.screen && checks_.screen();
  automation = checks_.automation && checks_.automation();
  login = checks_.login && checks_.login();
  bool now[] = {accessibility, screen, automation, login};
  // Only a real change is told: the window redraws on it.
  if (changed && !std::equal(std::begin(was), std::end(was), std::begin(now))) changed();
}

void Permissions::askAccessibility() { openPane("Privacy_Accessibility"); }

void Permissions::askScreen() {
  // Asks the check afresh, as the flag may be up to a second old or more.
  if (!(checks_.screen && checks_.screen())) openPane("Privacy_ScreenCapture");
}

void Permissions::askAutomation() {
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(std::chrono::seconds(3), [this, alive] {
    // The flag is enough here, because the ticks have refreshed it during the wait.
    if (alive.lock() && !automation) openPane("Privacy_Automation");
  });
}

void Permissions::setLogin(bool on) {
  if (checks_.setLogin) checks_.setLogin(on);
  // Reading back makes `login` show what is really in place, whether or not the write succeeded.
  refresh();
}

// The screen step is only provisional until display input has been checked: screen missing alone
// gives screen, both missing gives accessibility, neither gives none. Automation and login are not
// consulted.
std::optional<SetupStep> Permissions::lostStep(const Checks& checks) {
  std::optional<SetupStep> step;
  if (!(checks.screen && checks.screen())) {
    tccReset("ScreenCapture");
    step = SetupStep::screen;
  }
  if (checks.accessibility && checks.accessibility()) return step;
  tccReset("Accessibility");
  return SetupStep::accessibility;
}

void Permissions::tccReset(std::string_view) {}

bool Permissions::automationGranted() { return JackServer::answers(); }

// One handler shared by the whole process, created on first use and returned by reference so that
// the app can assign it. While it is empty, openPane() does nothing.
std::function<void(const std::string&, const std::string&)>& Permissions::paneShown() {
  static std::function<void(const std::string&, const std::string&)> shown;
  return shown;
}

std::string Permissions::paneText(std::string_view anchor) {
  if (anchor == "Privacy_Accessibility")
    return "MAROVEK Helper presses keys in Serato through the X server's XTEST extension. Run it "
           "in your desktop session, where DISPLAY names the X server (Xorg or Xwayland), and "
           "check that the server offers XTEST (xdpyinfo lists it).";
  if (anchor == "Privacy_ScreenCapture")
    return "MAROVEK Helper reads Serato's library list from the screen of the X server named in "
           "DISPLAY. Run it in your desktop session; under Wayland, run Serato and the helper "
           "through Xwayland.";
  if (anchor == "Privacy_Automation")
    return "The iPhone's MIDI goes through the JACK audio server. Start JACK (for example with "
           "qjackctl or \"jackd -d alsa\") for your user, then come back here.";
  if (anchor == "Privacy_LocalNetwork")
    return "Serato finds the helper over the local network through Avahi. Check that the "
           "Avahi daemon is running and that the firewall lets local traffic through, then "
           "restart Serato.";
  return "";
}

void Permissions::openPane(std::string_view anchor) {
  if (paneShown()) paneShown()(std::string(anchor), paneText(anchor));
}

}  // namespace marovek::app

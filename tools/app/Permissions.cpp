#include "tools/app/Permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <jack/jack.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/Queue.h"
#include "tools/app/Files.h"
#include "platform/screen/ScreenCapture.h"
#include "tools/app/Autostart.h"

namespace marovek::app {

namespace {

void quiet(const char*) {}

}  // namespace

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

bool Permissions::displayTakesInput() {
  // A connection of its own, without the poster's thread: the check is a question only.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int event, error, major, minor;
  bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  XCloseDisplay(d);
  return ok;
}

bool Permissions::screenReadable() {
  auto capture = ScreenCapture::open("", false);
  if (!capture) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  uint64_t root = DefaultRootWindow(d);
  XCloseDisplay(d);
  // X errors are recorded process-wide: one of another connection (the input poster's, say)
  // can spoil a capture, so a refusal is believed only when it repeats.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto image = capture->capture(root, {0, 0, 1, 1});
    if (image && image->width == 1 && image->height == 1) return true;
  }
  return false;
}

bool Permissions::jackAnswers() {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status;
  jack_client_t* c = jack_client_open("MAROVEK Helper check", JackNoStartServer, &status);
  if (!c) return false;
  jack_client_close(c);
  return true;
}

std::string Permissions::program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool Permissions::loginItem(const std::string& configHome, const std::string& program) {
  std::string path = Autostart::path(configHome);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto e = Autostart::read(readWhole(path));
  return e && !e->hidden && e->exec && !e->exec->empty() && e->exec->front() == program;
}

bool Permissions::setLoginItem(const std::string& configHome, const std::string& program,
                               bool on) {
  std::string path = Autostart::path(configHome);
  std::error_code ec;
  if (!on) return std::filesystem::remove(path, ec) || !ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << Autostart::entry(program);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

Permissions::Checks Permissions::systemChecks() {
  return {
      .accessibility = displayTakesInput,
      .screen = screenReadable,
      .automation = automationGranted,
      .login = [] { return loginItem(Autostart::configHome(), program()); },
      .setLogin = [](bool on) { setLoginItem(Autostart::configHome(), program(), on); },
  };
}

Permissions::Permissions(Checks checks) : checks_(std::move(checks)) {
  refresh();
  tick();
}

Permissions::~Permissions() { *alive_ = false; }

void Permissions::tick() {
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(std::chrono::seconds(1), [this, alive] {
    if (!alive.lock()) return;
    refresh();
    tick();
  });
}

void Permissions::refresh() {
  accessibility = checks_.accessibility && checks_.accessibility();
  screen = checks_.screen && checks_.screen();
  automation = checks_.automation && checks_.automation();
  login = checks_.login && checks_.login();
  if (changed) changed();
}

void Permissions::askAccessibility() { openPane("Privacy_Accessibility"); }

void Permissions::askScreen() {
  if (!(checks_.screen && checks_.screen())) openPane("Privacy_ScreenCapture");
}

void Permissions::askAutomation() {
  std::weak_ptr<bool> alive = alive_;
  Queue::main().asyncAfter(std::chrono::seconds(3), [this, alive] {
    if (alive.lock() && !automation) openPane("Privacy_Automation");
  });
}

void Permissions::setLogin(bool on) {
  if (checks_.setLogin) checks_.setLogin(on);
  refresh();
}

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

bool Permissions::automationGranted() { return jackAnswers(); }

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
    return "Serato finds the helper over the local network through Avahi. Check that "
           "avahi-daemon is running (systemctl status avahi-daemon) and that the firewall lets "
           "local traffic through, then restart Serato.";
  return "";
}

void Permissions::openPane(std::string_view anchor) {
  if (paneShown()) paneShown()(std::string(anchor), paneText(anchor));
}

}  // namespace marovek::app

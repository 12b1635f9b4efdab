// What the app needs of this computer, as the set-up window shows it: an X display that takes
// synthetic input (keys into Serato), a screen it may read (the library watcher), a JACK
// server that answers (the iPhone's MIDI), and the login item. Re-read every second while an
// object lives; nothing here prompts or touches a privacy database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


namespace marovek::app {

enum class SetupStep { welcome = 0, accessibility, automation, screen, serato, devices, done };

struct SetupSteps {
  // The step of a stored value 0…6; none for any other.
  static std::optional<SetupStep> from(int64_t raw);
  // Next ("Continue", "Skip for now"): 1…5 → +1, 6 stays, anything else → 1.
  static int64_t next(int64_t raw);
  // Back: 2…6 → −1, anything else → 0.
  static int64_t back(int64_t raw);
};

class Permissions {
 public:
  // The four checks; the defaults ask the display, the JACK server and the autostart entry.
  struct Checks {
    std::function<bool()> accessibility;
    std::function<bool()> screen;
    std::function<bool()> automation;
    std::function<bool()> login;
    std::function<void(bool on)> setLogin;
  };
  static Checks systemChecks();

  explicit Permissions(Checks checks = systemChecks());
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  bool accessibility = false;
  bool screen = false;
  bool automation = false;
  bool login = false;
  // Heard after a refresh that changed a flag.
  std::function<void()> changed;

  void refresh();
  void askAccessibility();
  void askScreen();
  // Nothing to request here; 3 s later the instructions show when JACK still does not answer.
  void askAutomation();
  void setLogin(bool on);

  // At start after set-up: the page to show again, or none. Accessibility wins when both the
  // display input and the screen are missing.
  static std::optional<SetupStep> lostStep(const Checks& checks = systemChecks());
  // There is no privacy database to clear: a reset asks for a fresh check only.
  static void tccReset(std::string_view service);
  static bool automationGranted();
  // Shows what to do for an anchor ("Privacy_Accessibility", ...) through `paneShown`.
  static void openPane(std::string_view anchor);
  static std::string paneText(std::string_view anchor);
  static std::function<void(const std::string& anchor, const std::string& text)>& paneShown();

  // The login item: present, not hidden, and its Exec naming `program`.
  static bool loginItem(const std::string& configHome, const std::string& program);
  static bool setLoginItem(const std::string& configHome, const std::string& program, bool on);
  // This copy's executable (the resolved /proc/self/exe).
  static std::string program();

 private:
  void tick();
  Checks checks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marovek::app

// The login item: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.marovek.helper.desktop.
// Its Exec line names the program with the Desktop Entry quoting, so any path reads back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marovek::app {

struct Autostart {
  struct Entry {
    bool hidden = false;                // Hidden=true: the entry is switched off
    std::optional<std::vector<std::string>> exec;  // Exec split into arguments; none when bad
  };

  // The entry's file for a config folder ($XDG_CONFIG_HOME, else $HOME/.config).
  static std::string path(const std::string& configHome);
  static std::string configHome();

  // The text of an entry that starts `program`.
  static std::string entry(const std::string& program);
  // The keys of the [Desktop Entry] group that matter here; nothing for a file that is not
  // one (no such group).
  static std::optional<Entry> read(std::string_view text);

  // One argument as the Exec key's value writes it, and an Exec value back into arguments
  // (nothing when the quoting is broken).
  static std::string quoteArgument(std::string_view argument);
  static std::optional<std::vector<std::string>> splitExec(std::string_view value);
};

}  // namespace marovek::app

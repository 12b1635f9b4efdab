// The problem report: the helper log, the support folder's settings files (never the keys or
// the device list), Serato's newest log, a text of versions, permissions, processes, ports,
// firewall and audio ports, and the core's status, zipped in a private temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marovek::app {

struct Report {
  struct Config {
    std::string home;
    std::string bundle;        // the running copy, for the version line
    std::string logFile;       // the helper log
    uint16_t corePort = 47403;
    double statusTimeout = 60;  // seconds
    std::string proc = "/proc";
  };
  struct Built {
    std::string archive;  // <private folder>/<name>.zip
    std::string name;
    std::string summary;
  };

  static const char* const SETTINGS[6];

  // "MAROVEK Report yyyy-MM-dd HH.mm" for a time (seconds since 1970, local time).
  static std::string name(int64_t seconds);
  // Builds the archive; nothing when the zip could not be made. Blocks: run it off the main
  // thread.
  static std::optional<Built> make(const Config& config);
  static std::string info(const Config& config);
  // PRETTY_NAME · product name, from the info text.
  static std::string summary(const std::string& info);
  // One line per JACK client and direction: "  <client> — in|out <n>: <ports>".
  static std::string audioDevices();
};

}  // namespace marovek::app

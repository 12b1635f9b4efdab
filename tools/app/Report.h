// The problem report: the helper log, the support folder's settings files (never the keys or
// the device list), Serato's newest log, a text of versions, permissions, processes, ports,
// firewall and audio ports, and the core's status, zipped in a private temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/checks/JackServer.h"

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
  // Why no archive could be made: a sentence for the user.
  struct Failed {
    std::string text;
  };

  // The private folders are made in the temporary folder under this prefix.
  static constexpr const char* FOLDER_PREFIX = "marovek-report-";

  static const char* const SETTINGS[6];

  // "MAROVEK Report yyyy-MM-dd HH.mm" for a time (seconds since 1970, local time).
  static std::string name(int64_t seconds);
  // Builds the archive, or tells why it could not. Blocks: run it off the main thread.
  static std::variant<Built, Failed> make(const Config& config);
  // Once the archive has been sent or moved away: its private folder goes, when empty.
  static void removeFolder(const std::string& archive);
  static std::string info(const Config& config);
  // PRETTY_NAME · product name, from the info text.
  static std::string summary(const std::string& info);
  // One line per JACK client and direction: "  <client> — in|out <n>: <ports>".
  static std::string audioDevices();
  static std::string audioDevices(const std::vector<JackServer::Port>& ports);
};

}  // namespace marovek::app

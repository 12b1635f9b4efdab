// The built core with the real Link and a Serato library of many tracks whose "All" list is
// open in Serato; phones reach it over the Link's TCP port with a known device key and open
// their library screen. Shared by the end-to-end test and the bench.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/peers/fake_phone/LinkPhone.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {

class BigLibrary {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr const char* DEVICE = "dev-1";
  // A second trusted phone, for lists going to two phones at once.
  static constexpr const char* DEVICE_2 = "dev-2";

  static std::string key() {
    std::string k;
    for (int i = 0; i < 32; ++i) k += "5a";
    return k;
  }

  // The kernel gives a phone's connection at most sendBuffer bytes of send buffer (the test's
  // own network namespace), as on Wi-Fi; then the core starts with the library of `home`.
  // `env` is added to the core's environment.
  void start(const std::string& home, int sendBuffer = 256 << 10, CoreRun::Env env = {}) {
    const std::string lib = core.dir.path + "/Library/Application Support/Serato/Library";
    std::filesystem::create_directories(lib);
    std::filesystem::copy_file(home + "/Library/Application Support/Serato/Library/master.sqlite",
                               lib + "/master.sqlite");
    env.emplace_back("MAROVEK_NOWATCH", "1");
    launch(sendBuffer, env);
  }
  // The same with no master.sqlite: the lists are read from Serato's files in `home` (linked,
  // not copied) as the screen watcher reports them, and a fake watcher runs `watcherScript`.
  void startWatched(const std::string& home, const std::string& watcherScript,
                    int sendBuffer = 256 << 10) {
    std::filesystem::create_symlink(home + "/Music", core.dir.path + "/Music");
    const std::string script = core.dir.path + "/watcher.script";
    std::ofstream(script) << watcherScript;
    launch(sendBuffer, {{"MAROVEK_LIBWATCH", MAROVEK_BINARY_DIR "/bin/fake_watcher"},
                        {"FAKE_WATCHER_SCRIPT", script}});
  }

  // A phone admitted with the device key; receiveBuffer > 0 makes it a phone on slow Wi-Fi.
  std::optional<fake::LinkPhone> phone(int receiveBuffer = 0, const char* device = DEVICE,
                                       const char* name = "Phone") {
    fake::LinkPhone p;
    if (receiveBuffer > 0) p.receiveBuffer(receiveBuffer);
    if (!p.connect("127.0.0.1", 47401, ms(30000))) return std::nullopt;
    if (!p.hello(device, name)) return std::nullopt;
    auto ch = p.readPairing(fake::LinkPhone::CHALLENGE, ms(10000));
    if (!ch) return std::nullopt;
    p.sendJson(fake::LinkPhone::PROOF,
               JS::Object{{"h", fake::LinkPhone::proofOf(key(), jsStr((*ch)["n"]))}});
    auto st = p.readPairing(fake::LinkPhone::STATUS, ms(10000));
    if (!st || jsStr((*st)["s"]) != "ok") return std::nullopt;
    return p;
  }

  // The phone shows its library screen (and says so again, as it does every few seconds).
  static bool openLibrary(fake::LinkPhone& p) { return p.send(0x25, std::string(1, '\x01')); }

  // The library update a frame body carries, or none.
  static std::optional<JS> libraryUpdate(const std::string& body) {
    if (body.size() < 4 || body.compare(0, 4, "\x7DKQ\x07") != 0) return std::nullopt;
    auto json = Base64::decode(std::string_view(body).substr(4));
    return json ? JS::parse(*json) : std::nullopt;
  }

  // What a phone has of the open list.
  struct Rows {
    long expected = -1;  // "cnt" of the list header with the most tracks, once seen
    long got = 0;        // rows of "tracks" updates since that header
    std::vector<bool> seen;
    long distinct = 0;
    bool sorted = false;  // the "sort" update came after the rows
    // Takes one update; true once every row of the list is there.
    bool take(const JS& u) {
      const std::string k = jsStr(u["k"]);
      if (k == "crate") {
        const long cnt =
            static_cast<long>(u["cnt"] && u["cnt"]->number() ? *u["cnt"]->number() : 0);
        if (cnt >= expected) {
          expected = cnt;
          got = distinct = 0;
          seen.assign(static_cast<size_t>(cnt) + 1, false);
        }
      } else if (k == "tracks" && expected > 0 && u["tr"] && u["tr"]->array()) {
        for (const auto& row : *u["tr"]->array()) {
          ++got;
          const JS* n = row.array() && !row.array()->empty() ? &(*row.array())[0] : nullptr;
          const long i = n && n->number() ? static_cast<long>(*n->number()) : -1;
          if (i >= 0 && i < static_cast<long>(seen.size()) && !seen[static_cast<size_t>(i)]) {
            seen[static_cast<size_t>(i)] = true;
            ++distinct;
          }
        }
      } else if (k == "sort" && expected > 0 && got >= expected) {
        sorted = true;
      }
      return expected > 0 && got >= expected;
    }
  };

  CoreRun core;
  size_t sendBufferMax = 0;  // the most a phone's connection holds on the Link's side

 private:
  void launch(int sendBuffer, const CoreRun::Env& env) {
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 " << sendBuffer;
    sendBufferMax = static_cast<size_t>(sendBuffer);
    const std::string support = core.dir.path + "/support";
    std::filesystem::create_directories(support);
    auto entry = [](const char* name) {
      return JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                        {"key", key()},
                        {"name", name},
                        {"seen", "2025-01-01T00:00:00.000Z"}};
    };
    std::ofstream(support + "/devices.json")
        << JS(JS::Object{{DEVICE, entry("Phone")}, {DEVICE_2, entry("Phone 2")}}).text();
    // A Bridge that stays and does nothing: the MIDI side plays no part here.
    const std::string bridge = core.dir.path + "/bridge.sh";
    std::ofstream(bridge) << "#!/bin/sh\nexec sleep 100000\n";
    ::chmod(bridge.c_str(), 0755);
    CoreRun::Env all{{"MAROVEK_LINK", MAROVEK_BINARY_DIR "/bin/MAROVEK Link"},
                     {"MAROVEK_BRIDGE", bridge}};
    all.insert(all.end(), env.begin(), env.end());
    core.start({}, all);
  }
};

}  // namespace marovek::test

// A core in process on a virtual clock, with a home and a support folder of its own, and the
// host watch made on demand. Serato, when a test needs one, is the simulator installed in that
// home; the process table is the machine's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/Support.h"
#include "tests/peers/serato_sim/SeratoSim.h"
#include "tools/core/Core.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek::test {

namespace fs = std::filesystem;

// The support folder is fixed for the process at first use: one per process, emptied per test.
inline const std::string& hostSupportDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/marovek-host-support-XXXXXX";
    static std::string d = ::mkdtemp(tmpl);
    ::setenv("MAROVEK_SUPPORT_DIR", (d + "/support").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(d, ec);
    });
    return d + "/support";
  }();
  return dir;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class HostFixture : public ::testing::Test {
 protected:
  static constexpr double START = 1'700'000'000'000.0;

  HostFixture() { EXPECT_EQ(Support::dir(), hostSupportDir()); }
  ~HostFixture() override {
    sim.kill();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void SetUp() override {
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
  }

  // Serato's mapping folder exists, so the host has somewhere to install.
  void seratoFolders() { fs::create_directories(SeratoHost::XML_DIR()); }
  void makeHost() {
    host = std::make_shared<SeratoHost>(*core);
    core->host = host;
    core->installHost();
  }
  void startHost() {
    if (!host) makeHost();
    host->start();
  }
  // Serato running from its bundle in this home.
  void startSerato(const std::optional<std::string>& version = "3.2.1") {
    ASSERT_TRUE(sim.start(SeratoSim::install(home, version), home));
  }
  // Moves virtual time, giving the main queue a moment of real time too.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    Queue::runMainFor(std::chrono::milliseconds(5));
  }
  JS get(const std::string& method, const std::string& path) {
    HttpReq req;
    req.method = method;
    req.path = path;
    std::optional<JS> out;
    core->route(req, [&](int, std::optional<HttpBody> b) { out = b ? b->value() : JS(); });
    Queue::runMainUntil([&] { return out.has_value(); }, std::chrono::seconds(5));
    return out.value_or(JS());
  }
  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), line));
  }
  size_t countPrefix(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(
        logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  // Before the core: it reads the support folder's place once.
  static std::string freshHome() {
    char tmpl[] = "/tmp/marovek-host-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("MAROVEK_APP");
    std::error_code ec;
    fs::remove_all(hostSupportDir(), ec);
    fs::create_directories(hostSupportDir());
    return home;
  }

  VirtualClock clock{START};
  std::string home = freshHome();
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::shared_ptr<SeratoHost> host;
  std::vector<std::string> logs;
  SeratoSim sim;
};

}  // namespace marovek::test

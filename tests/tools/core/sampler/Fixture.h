// A core in process on a virtual clock, with its own home and support folders and the phone
// messages it sends collected.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"

namespace marovek::test {

// Made before any test reads the support folder, which is fixed for the process.
inline const std::string& home() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/marovek-sampler-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("HOME", d.c_str(), 1);
    setenv("MAROVEK_SUPPORT_DIR", (d + "/support").c_str(), 1);
    return d;
  }();
  return dir;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Support::dir().rfind(home(), 0), 0u) << Support::dir();
    std::filesystem::remove_all(Support::dir());
    core->log = [this](std::string_view l) { logs.emplace_back(l); };
    core->phone->setOutputs(
        {[this](std::span<const uint8_t> b) { sent.emplace_back(b.begin(), b.end()); }});
  }
  void TearDown() override {
    if (core->wifi) core->wifi->stop();
    std::filesystem::remove_all(Support::dir());
  }

  // Runs a route and returns its status and body.
  std::pair<int, std::optional<JS>> call(const std::string& method, const std::string& path,
                                         std::map<std::string, std::string> query = {},
                                         std::string body = {}) {
    HttpReq req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.body = std::move(body);
    std::pair<int, std::optional<JS>> out{0, std::nullopt};
    core->route(req, [&out](int status, std::optional<HttpBody> b) {
      out = {status, b ? std::optional<JS>(b->value()) : std::nullopt};
    });
    return out;
  }
  std::string text(const std::pair<int, std::optional<JS>>& r) const {
    return std::to_string(r.first) + " " + (r.second ? r.second->text() : "-");
  }
  // A fake Bridge (the test child) under the core's Wi-Fi supervisor, recording what it gets.
  void startBridge() {
    record = home() + "/bridge-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove(record);
    setenv("MAROVEK_BRIDGE", MAROVEK_BINARY_DIR "/bin/test_child", 1);
    setenv("TEST_CHILD_ROLE", "bridge", 1);
    setenv("TEST_CHILD_RECORD", record.c_str(), 1);
    core->wifi = std::make_shared<Wifi>();
    core->wifi->runBridge();
  }
  // What the fake Bridge received, once it holds an object with that key.
  std::vector<JS> bridgeGot(const std::string& key) {
    std::vector<JS> got;
    Queue::runMainUntil(
        [&] {
          got.clear();
          std::istringstream in(readFile(record));
          for (std::string line; std::getline(in, line);)
            if (auto v = JS::parse(line)) got.push_back(*v);
          for (const auto& v : got)
            if (v[key]) return true;
          return false;
        },
        std::chrono::seconds(10));
    return got;
  }
  std::string support(const std::string& file) const { return Support::dir() + "/" + file; }

  // First: the core reads the support folder as it is made.
  const std::string& home_ = home();
  VirtualClock clock{1'700'000'000'000.0};
  std::shared_ptr<Core> core = Core::create("test", false, false);
  std::vector<std::string> logs;
  std::vector<std::vector<uint8_t>> sent;
  std::string record;
};

}  // namespace marovek::test

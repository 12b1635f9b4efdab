// What the upload tests share: the fake maker as the report endpoint, trusted through
// SSL_CERT_FILE, alerts answered "Send" with a note, and an archive of bytes a zip may hold.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/fake_maker/FakeMaker.h"
#include "tests/tools/app/windows/WindowTest.h"
#include "tools/app/windows/App.h"
#include "tools/app/windows/AppReport.h"

namespace marovek::app {

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    saved_ = AppActions::shared();
    savedReveal_ = AppReport::reveal();
    savedEndpoint_ = AppReport::endpoint();
    AppActions::shared().alert = [this](const Alert& a) {
      asked.push_back(a);
      if (a.field) *a.field = note;
      return 0;  // "Send"
    };
    AppReport::reveal() = [this](const std::string& p) { revealed.push_back(p); };
    trust(*maker);
    AppReport::endpoint() = maker->url("/api/marovek/report");
    std::filesystem::create_directories(AppReport::desktop());
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    AppReport::endpoint() = savedEndpoint_;
    AppReport::reveal() = savedReveal_;
    AppActions::shared() = saved_;
  }
  static void trust(const test::FakeMaker& m) { ::setenv("SSL_CERT_FILE", m.certFile.c_str(), 1); }

  // An archive in a folder of the test's own (tests beside it use the same names): bytes of
  // every value, NULs among them.
  std::string archive(const std::string& name) {
    std::filesystem::create_directories(tmp());
    std::string path = tmp() + "/" + name + ".zip";
    std::ofstream(path, std::ios::binary) << zip;
    return path;
  }
  // Sends and waits for the alert that ends it (the one after the question).
  bool send(const std::string& name, const std::string& system,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    size_t before = asked.size();
    AppReport::sendReport(archive(name), name, system);
    return settle([&] { return asked.size() >= before + 2; }, limit);
  }
  static std::string tmp() { return std::string(getenv("HOME")) + "/tmp"; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<test::FakeMaker> maker = std::make_unique<test::FakeMaker>();
  std::vector<Alert> asked;
  std::vector<std::string> revealed;
  QString note = "Привет, мир!";
  const std::string zip = [] {
    std::string z = "PK\x03\x04";
    for (int i = 0; i < 3000; ++i) z += char(i * 7 % 256);
    return z;
  }();

 private:
  AppActions saved_;
  std::function<void(const std::string&)> savedReveal_;
  std::string savedEndpoint_;
};

inline const std::string FAILED = "Couldn't send the report \u2014 saved to your Desktop";

}  // namespace marovek::app

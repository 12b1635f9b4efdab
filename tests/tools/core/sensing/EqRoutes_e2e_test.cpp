// The built core's EQ routes before its MIDI side has joined: the JACK server stopped, so it
// takes connections and never answers. A forget still forgets (in the file the watcher reads
// later), a knob cannot be learned and says so, and nothing is answered ok that was not done.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/JS.h"
#include "tests/SmallDisk.h"
#include "tests/TestJack.h"
#include "tests/tools/core/program/CoreRun.h"

namespace marovek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reply's status and body as compact JSON text ("-" when it is none). (The API call is
// named in full: a test built in the same unit may have a helper of that name.)
std::string call(const std::string& method, const std::string& target) {
  auto [status, text] = test::api(method, target);
  auto js = JS::parse(text);
  return std::to_string(status) + " " + (js ? js->text() : "-");
}

std::string member(const std::string& target, const char* key) {
  auto js = JS::parse(test::api("GET", target).second);
  const JS* m = js ? (*js)[key] : nullptr;
  return m ? m->text() : "-";
}

// The profile names in eq-maps.json, in file order; "-" when it holds no JSON object.
std::string profiles(const fs::path& file) {
  auto js = JS::parse(slurp(file.string()));
  if (!js || !js->object()) return "-";
  std::string out;
  for (const auto& [name, _] : *js->object()) out += name + " ";
  return out;
}

TEST(EqRoutes, BeforeTheMidiServerAnswersAForgetForgetsAndALearnIsRefused) {
  CoreRun run;
  const fs::path support = run.dir.path + "/support";
  SmallDisk disk(support);
  ASSERT_TRUE(disk.ok()) << "a tmpfs needs root: " << std::strerror(disk.error());
  const fs::path file = support / "eq-maps.json";
  const std::string saved =
      R"({"Old":{"w":false,"d":[[[0,7],[0,11],[0,15]]]},"Kept":{"w":true,"d":[null]}})";
  std::ofstream(file, std::ios::binary) << saved;
  TestJack server;
  ASSERT_TRUE(server.pause()) << "the test's JACK server was not found";
  run.start();
  ASSERT_TRUE(run.waitListening(47403, START_LIMIT)) << run.output();
  ASSERT_EQ(call("GET", "/eq"), "200 null") << "the EQ side joined with the server stopped";

  // No knob can be learned without the MIDI side; stopping holds already.
  EXPECT_EQ(call("POST", "/eq/learn?name=Box&deck=1&band=2"),
            R"(200 {"ok":false,"error":"the MIDI server has not answered yet"})");
  EXPECT_EQ(call("POST", "/eq/learn?name=&deck=0&band=0"), R"(200 {"ok":true})");

  // A forget that cannot be written says why and leaves the file as it was.
  ASSERT_TRUE(disk.fill());
  EXPECT_EQ(call("POST", "/eq/forget?name=Old"),
            R"(200 {"ok":false,"error":"No space left on device"})");
  EXPECT_EQ(slurp(file.string()), saved);
  EXPECT_NE(run.output().find("EQ: не сохранил eq-maps.json (No space left on device)"),
            std::string::npos)
      << run.output();
  disk.room();
  EXPECT_EQ(call("POST", "/eq/forget?name=Old"), R"(200 {"ok":true})");
  EXPECT_EQ(profiles(file), "Kept ");
  EXPECT_EQ(call("GET", "/eq"), "200 null");

  // The MIDI side joins with what the file holds: the profile forgotten stays forgotten.
  server.resume();
  ASSERT_TRUE(waitUntil([] { return member("/eq", "learned") != "-"; }, 60s)) << run.output();
  EXPECT_EQ(member("/eq", "learned"), R"(["Kept"])");
  EXPECT_EQ(profiles(file), "Kept ");
}

}  // namespace
}  // namespace marovek::test

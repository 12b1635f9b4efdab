// The built core's saves of what the user keeps, on a support folder that fills up after start
// and with settings files it cannot read: a save that fails is answered not ok with its reason
// and changes nothing, a damaged file is never overwritten, and a pending save is written
// before the core quits.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/SmallDisk.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/sensing/SavesCore.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string FULL = "No space left on device";

TEST(Saves, OnAFullDiskAreAnsweredNotOkAndARestartShowsTheFiles) {
  CoreRun run;
  const fs::path support = run.dir.path + "/support";
  SmallDisk disk(support);
  ASSERT_TRUE(disk.ok()) << "a tmpfs needs root: " << std::strerror(disk.error());
  // What the user saved before.
  spit(support / "pitch-presets.json", R"({"/m/a.mp3":{"k":[1],"c":0}})");
  spit(support / "eq-maps.json", R"({"Old":{"w":false,"d":[[[0,7],[0,11],[0,15]]]}})");
  spit(support / "controller-maps.json", R"({"Pad":{"bind":{}}})");
  spit(support / "controllers.json", R"({"Pad":"deck1"})");
  const std::string source = unique("Learn box");
  FakePhone box(source, unique("eq box"));
  ASSERT_TRUE(box.midi) << "no JACK server";
  run.start();
  ASSERT_TRUE(started(run)) << run.output();
  ASSERT_TRUE(waitUntil([] { return member("GET", "/eq", "learned") == R"(["Old"])"; }, 10s));
  auto controllers = JS::parse(api("GET", "/controllers").second);
  ASSERT_TRUE(controllers && (*controllers)["functions"]);
  const std::string fn = *(*(*controllers)["functions"]->array())[0]["id"]->string();
  // The core's Link writes the computer's id as it starts: done before the disk is filled.
  ASSERT_TRUE(waitUntil([&] { return !slurp((support / "mac-id").string()).empty(); }, START_LIMIT))
      << run.output();
  ASSERT_TRUE(disk.fill());

  const std::string notSaved = R"(200 {"ok":false,"error":")" + FULL + R"("})";
  // Presets: a new one and the removal of the old one.
  EXPECT_EQ(call("POST", "/presets", R"({"file":"/m/b.mp3","k":[2,5],"c":1})"), notSaved);
  EXPECT_EQ(call("POST", "/presets", R"({"file":"/m/a.mp3","k":[]})"), notSaved);
  EXPECT_EQ(presetFiles(), "\"/m/a.mp3\" ");
  // EQ: forgetting, and a knob learned by moving it.
  EXPECT_EQ(call("POST", "/eq/forget?name=Old"), notSaved);
  EXPECT_EQ(member("GET", "/eq", "learned"), R"(["Old"])");
  EXPECT_EQ(call("POST", "/eq/learn?name=" + encoded(source) + "&deck=2&band=2"),
            R"(200 {"ok":true})");
  ASSERT_TRUE(run.waitFor("EQ: слушаю «" + source + "»", 10s)) << run.output();
  for (uint8_t v : {10, 11, 12, 13}) ASSERT_TRUE(box.play({0xB2, 50, v}));
  std::optional<JS> eq;
  ASSERT_TRUE(waitUntil(
      [&] {
        eq = JS::parse(api("GET", "/eq").second);
        return eq && (*eq)["learning"] && (*eq)["learning"]->isNull();
      },
      10s))
      << run.output();
  EXPECT_EQ((*eq)["learned"]->text(), R"(["Old"])");
  ASSERT_TRUE((*eq)["ok"] && (*eq)["error"]) << eq->text();
  EXPECT_EQ((*eq)["ok"]->text(), "false");
  EXPECT_EQ((*eq)["error"]->text(), "\"" + FULL + "\"");
  // A controller's map and its role.
  const std::string map = R"({"bind":{"n:1:36":")" + fn + R"("}})";
  EXPECT_EQ(call("POST", "/controllers/map?name=Fourth", map),
            R"(200 {"ok":false,"error":")" + FULL + R"(","map":)" + map + "}");
  EXPECT_EQ(call("POST", "/controllers/role?name=Fourth&role=deck2"), notSaved);
  EXPECT_EQ(member("GET", "/controllers", "maps"), R"({"Pad":{"bind":{}}})");
  EXPECT_EQ(member("GET", "/controllers", "roles"), R"({"Pad":"deck1"})");

  const std::string out = run.output();
  for (const std::string& line :
       {"окно на Mac: пресет Zozuv Ozaz не сохранён (" + FULL + ") — /m/b.mp3",
        "окно на Mac: пресет Zozuv Ozaz не сохранён (" + FULL + ") — /m/a.mp3",
        "EQ: не сохранил eq-maps.json (" + FULL + ")",
        "не сохранил controller-maps.json (" + FULL + ")",
        "не сохранил controllers.json (" + FULL + ")"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.find("EQ Learn: «" + source + "»"), std::string::npos);

  // After a restart the core holds what the files hold: what the routes said.
  ASSERT_TRUE(stop(run));
  disk.room();
  run.start();
  ASSERT_TRUE(started(run)) << run.output();
  EXPECT_EQ(presetFiles(), "\"/m/a.mp3\" ");
  EXPECT_TRUE(waitUntil([] { return member("GET", "/eq", "learned") == R"(["Old"])"; }, 10s))
      << member("GET", "/eq", "learned");
  EXPECT_EQ(member("GET", "/controllers", "maps"), R"({"Pad":{"bind":{}}})");
  EXPECT_EQ(member("GET", "/controllers", "roles"), R"({"Pad":"deck1"})");
}

// The files aside in the support folder: name to content.
std::map<std::string, std::string> aside(const fs::path& support) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(support)) {
    const std::string name = e.path().filename().string();
    if (name.find(".unreadable-") == std::string::npos) continue;
    out[name.substr(0, name.find(".unreadable-"))] = slurp(e.path().string());
  }
  return out;
}

TEST(Saves, ADamagedSettingsFileIsKeptAsideBeforeASave) {
  struct Store {
    std::string file, trailingComma, wrongType;
    std::string method, target, body;
  };
  // A step-pattern edit from the phone: pattern 0 with a step set.
  const std::string hex = patternEdit(0, "1" + std::string(127, '0'));
  const std::vector<Store> stores = {
      {"pitch-presets.json", R"({"/m/a.mp3":{"k":[1],"c":0},})",
       R"({"/m/a.mp3":{"k":[1],"c":0},"/m/b.mp3":[3]})", "POST", "/presets",
       R"({"file":"/m/c.mp3","k":[4],"c":0})"},
      {"eq-maps.json", R"({"Old":{"w":false,"d":[]},})", R"({"Old":{"w":false,"d":[]},"Bad":3})",
       "POST", "/eq/forget?name=Other", ""},
      {"controller-maps.json", R"({"A":{"bind":{}},"B":{"bind":{}},"C":{"bind":{}},})",
       R"({"A":{"bind":{}},"B":7})", "POST", "/controllers/map?name=D", "{}"},
      {"controllers.json", R"({"A":"deck1",})", R"({"A":"deck1","B":{}})", "POST",
       "/controllers/role?name=C&role=deck2", ""},
      {"stepseq.json", R"({"cur":0,"pats":[],})", R"({"cur":0,"pats":{}})", "POST", "/phone", hex},
  };
  for (bool comma : {true, false}) {
    SCOPED_TRACE(comma ? "a trailing comma" : "an entry of the wrong type");
    CoreRun run;
    const fs::path support = run.dir.path + "/support";
    fs::create_directories(support);
    for (const auto& s : stores) spit(support / s.file, comma ? s.trailingComma : s.wrongType);
    run.start({}, {{"MAROVEK_DEV", "1"}});
    ASSERT_TRUE(started(run)) << run.output();
    for (const auto& s : stores) {
      SCOPED_TRACE(s.file);
      // The EQ profiles come with the MIDI side, which joins once the MIDI server has answered.
      if (s.target.starts_with("/eq/")) {
        ASSERT_TRUE(waitUntil(
            [] {
              auto eq = JS::parse(api("GET", "/eq").second);
              return eq && eq->object();
            },
            60s));
      }
      EXPECT_EQ(api(s.method, s.target, s.body).first, 200);
      const std::string old = comma ? s.trailingComma : s.wrongType;
      // Written anew (the pattern after its delay), and the old bytes beside it.
      EXPECT_TRUE(waitUntil(
          [&] {
            auto now = JS::parse(slurp((support / s.file).string()));
            return now && now->text() != old;
          },
          10s))
          << slurp((support / s.file).string());
      EXPECT_EQ(aside(support)[s.file], old);
      EXPECT_NE(run.output().find(s.file + " прочитан не весь ("), std::string::npos)
          << run.output();
    }
  }
}

TEST(Saves, APatternEditedJustBeforeQuittingIsWritten) {
  CoreRun run;
  const fs::path support = run.dir.path + "/support";
  run.start({}, {{"MAROVEK_DEV", "1"}});
  ASSERT_TRUE(started(run)) << run.output();
  const std::string steps = "3" + std::string(127, '0');
  const std::string hex = patternEdit(0, steps);
  ASSERT_EQ(call("POST", "/phone", hex), R"(200 {"ok":true})");
  ASSERT_TRUE(stop(run));
  auto bank = JS::parse(slurp((support / "stepseq.json").string()));
  ASSERT_TRUE(bank) << slurp((support / "stepseq.json").string());
  const JS* pats = (*bank)["pats"];
  ASSERT_TRUE(pats && pats->array() && !pats->array()->empty()) << bank->text();
  const JS* s = (*pats->array())[0]["s"];
  EXPECT_EQ(s ? s->text() : "-", "\"" + steps + "\"");
}

}  // namespace
}  // namespace marovek::test

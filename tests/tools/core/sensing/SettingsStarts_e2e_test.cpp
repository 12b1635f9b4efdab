// The built core's settings files over several starts. A file with an entry of the wrong type
// stays at its path: every start uses its good entries, and its bytes are kept aside once,
// before the first write over it (what is written holds the good entries only). A file the core
// could not read for a reason that passes is neither used nor written over; once it reads, the
// next save keeps its entries and adds the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/tools/core/program/CoreRun.h"
#include "tests/tools/core/sensing/FailingMount.h"
#include "tests/tools/core/sensing/SavesCore.h"
#include "tests/tools/core/usb/FakePhone.h"

namespace marovek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The copies kept aside in the support folder: the file's name to the content of each.
std::map<std::string, std::vector<std::string>> copies(const fs::path& support) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : fs::directory_iterator(support)) {
    const std::string name = e.path().filename().string();
    const auto at = name.find(".unreadable-");
    if (at != std::string::npos) out[name.substr(0, at)].push_back(slurp(e.path().string()));
  }
  return out;
}

// The file's value as compact JSON ("-" when it is none).
std::string compact(const fs::path& p) {
  auto js = JS::parse(slurp(p.string()));
  return js ? js->text() : "-";
}

// The steps of pattern i in the step-pattern file ("-" when there are none).
std::string stepsIn(const fs::path& file, int i) {
  auto bank = JS::parse(slurp(file.string()));
  const JS* pats = bank ? (*bank)["pats"] : nullptr;
  if (!pats || !pats->array() || pats->array()->size() <= size_t(i)) return "-";
  const JS* s = (*pats->array())[i]["s"];
  return s ? s->text() : "-";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Output of the current start, from `from` on.
std::string outputSince(const CoreRun& run, size_t from) {
  const std::string out = run.output();
  return from < out.size() ? out.substr(from) : std::string();
}

// A store the user edits through a route; what the core holds is read back through one.
struct Routed {
  std::string file, bytes, why;
  std::function<std::string()> held;
  std::string good;  // held before the save
  std::string method, target, body, answer;
  std::string saved, written;  // held after the save; the file's value then
};

const std::string STEPS0 = "1" + std::string(127, '0');
const std::string STEPS1 = "5" + std::string(127, '0');
const std::string VOLUMES = "[10,20,30,40,50,60,70,80]";

// Three starts over damaged files of every store, with a save in the first or none.
void threeStarts(bool saveFirst) {
  const std::vector<Routed> routed = {
      {"pitch-presets.json",
       R"({"/m/a.mp3":{"k":[1],"c":0},"/m/bad.mp3":[3],"/m/b.mp3":{"k":[2],"c":1}})",
       "не того типа, пропущено: «/m/bad.mp3»", presetFiles, R"("/m/a.mp3" "/m/b.mp3" )", "POST",
       "/presets", R"({"file":"/m/c.mp3","k":[4],"c":0})", R"(200 {"ok":true})",
       R"("/m/a.mp3" "/m/b.mp3" "/m/c.mp3" )",
       R"({"/m/a.mp3":{"k":[1],"c":0},"/m/b.mp3":{"k":[2],"c":1},"/m/c.mp3":{"k":[4],"c":0}})"},
      {"controller-maps.json", R"({"A":{"bind":{}},"Bad":7,"B":{"bind":{}}})",
       "не того типа, пропущено: «Bad»", [] { return member("GET", "/controllers", "maps"); },
       R"({"A":{"bind":{}},"B":{"bind":{}}})", "POST", "/controllers/map?name=D", "{}",
       R"(200 {"ok":true,"map":{"bind":{}}})",
       R"({"A":{"bind":{}},"B":{"bind":{}},"D":{"bind":{}}})",
       R"({"A":{"bind":{}},"B":{"bind":{}},"D":{"bind":{}}})"},
      {"controllers.json", R"({"A":"deck1","Bad":{},"B":"deck2"})",
       "не того типа, пропущено: «Bad»", [] { return member("GET", "/controllers", "roles"); },
       R"({"A":"deck1","B":"deck2"})", "POST", "/controllers/role?name=C&role=deck2", "",
       R"(200 {"ok":true})", R"({"A":"deck1","B":"deck2","C":"deck2"})",
       R"({"A":"deck1","B":"deck2","C":"deck2"})"},
      {"eq-maps.json", R"({"Old":{"w":false,"d":[]},"Bad":3,"Other":{"w":true,"d":[]}})",
       "не того типа, пропущено: «Bad»", [] { return member("GET", "/eq", "learned"); },
       R"(["Old","Other"])", "POST", "/eq/forget?name=Other", "", R"(200 {"ok":true})",
       R"(["Old"])", R"({"Old":{"w":false,"d":[]}})"},
  };
  // The step patterns: the bank the core holds is seen in the file an edit writes.
  const std::string seqFile = "stepseq.json";
  const std::string seqBytes = R"({"cur":0,"pats":{"0":"x"},"m":0,"so":-1,"v":)" + VOLUMES + "}";
  // Stores without routes: read at each start, written only on what the DJ program does.
  struct Unrouted {
    std::string file, bytes, line;
  };
  const std::vector<Unrouted> unrouted = {
      {"serato-hardware.json", R"(["Pad One",3,"Pad Two"])",
       "serato-hardware.json прочитан не весь (не того типа, пропущено: №2)"},
      {"remap-off.json", R"(["X",{},"Y"])",
       "remap-off.json прочитан не весь (не того типа, пропущено: №2)"},
      {"jog-maps.json", R"({"0":{"src":"Jog","ch":0,"cc":1,"off64":true,"k":1},"1":7})",
       "джог: jog-maps.json прочитан не весь (не того типа, пропущено: «1»)"},
  };

  CoreRun run;
  const fs::path support = run.dir.path + "/support";
  fs::create_directories(support);
  for (const auto& s : routed) spit(support / s.file, s.bytes);
  spit(support / seqFile, seqBytes);
  for (const auto& s : unrouted) spit(support / s.file, s.bytes);
  // What each file holds after the first start.
  std::map<std::string, std::string> after;

  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const size_t from = run.output().size();
    run.start({}, {{"MAROVEK_DEV", "1"}});
    ASSERT_TRUE(started(run)) << run.output();
    ASSERT_TRUE(eqJoined()) << run.output();
    const bool saved = saveFirst && start > 1;
    for (const auto& s : routed) EXPECT_EQ(s.held(), saved ? s.saved : s.good) << s.file;

    if (saveFirst && start == 1) {
      for (const auto& s : routed) {
        SCOPED_TRACE(s.file);
        EXPECT_EQ(call(s.method, s.target, s.body), s.answer);
        EXPECT_EQ(s.held(), s.saved);
        EXPECT_EQ(compact(support / s.file), s.written);
      }
      ASSERT_EQ(call("POST", "/phone", patternEdit(0, STEPS0)), R"(200 {"ok":true})");
      // Written after its delay: the good entries of the bank and the edit, "pats" a list.
      EXPECT_TRUE(waitUntil([&] { return stepsIn(support / seqFile, 0) == quoted(STEPS0); }, 10s))
          << slurp((support / seqFile).string());
      auto bank = JS::parse(slurp((support / seqFile).string()));
      ASSERT_TRUE(bank && (*bank)["v"] && (*bank)["pats"]) << slurp((support / seqFile).string());
      EXPECT_EQ((*bank)["v"]->text(), VOLUMES);
      EXPECT_TRUE((*bank)["pats"]->array());
    }
    if (saveFirst && start == 3) {
      // The pattern saved at the first start is held still: an edit of another keeps it.
      ASSERT_EQ(call("POST", "/phone", patternEdit(1, STEPS1)), R"(200 {"ok":true})");
      EXPECT_TRUE(waitUntil([&] { return stepsIn(support / seqFile, 1) == quoted(STEPS1); }, 10s))
          << slurp((support / seqFile).string());
      EXPECT_EQ(stepsIn(support / seqFile, 0), quoted(STEPS0));
      EXPECT_EQ(member("GET", "/eq", "learned"), R"(["Old"])");
    }

    // Every read of a file still damaged says what it left out.
    for (const auto& s : unrouted)
      EXPECT_TRUE(
          waitUntil([&] { return outputSince(run, from).find(s.line) != std::string::npos; }, 30s))
          << s.line << "\n"
          << outputSince(run, from);
    const std::string out = outputSince(run, from);
    for (const auto& s : routed) {
      const std::string line = s.file + " прочитан не весь (" + s.why + ")";
      EXPECT_EQ(out.find(line) != std::string::npos, !saved) << line << "\n" << out;
    }
    const std::string seqLine = "STEP SEQ: stepseq.json прочитан не весь («pats» не массив)";
    EXPECT_EQ(out.find(seqLine) != std::string::npos, !saved) << out;
    ASSERT_TRUE(stop(run));

    // On disk: the damaged files where they were; a file written over has its original bytes
    // aside, once.
    const auto kept = copies(support);
    for (const auto& s : unrouted) {
      EXPECT_EQ(slurp((support / s.file).string()), s.bytes) << s.file;
      EXPECT_FALSE(kept.contains(s.file)) << s.file;
    }
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& s : routed) written.emplace_back(s.file, s.bytes);
    written.emplace_back(seqFile, seqBytes);
    for (const auto& [file, bytes] : written) {
      SCOPED_TRACE(file);
      if (!saveFirst) {
        EXPECT_EQ(slurp((support / file).string()), bytes);
        EXPECT_FALSE(kept.contains(file));
        continue;
      }
      ASSERT_TRUE(kept.contains(file));
      EXPECT_EQ(kept.at(file), std::vector<std::string>{bytes});
      if (start == 1) {
        after[file] = slurp((support / file).string());
      } else if (file != seqFile || start == 2) {
        EXPECT_EQ(slurp((support / file).string()), after[file]);
      }
    }
  }
}

TEST(SettingsStarts, ADamagedFileGivesItsGoodEntriesAtEveryStartAndIsKeptAsideOnceWhenSaved) {
  threeStarts(true);
}

TEST(SettingsStarts, ADamagedFileNotSavedGivesItsGoodEntriesAtEveryStartAndStaysAsItIs) {
  threeStarts(false);
}

// Settings files made unreadable for a while, in one of two ways, and then readable again.
enum class Failure { IoError, Folder };

class Unreadable {
 public:
  Unreadable(Failure failure, fs::path support) : failure_(failure), support_(std::move(support)) {}

  // What the reads answer.
  std::string why() const {
    return failure_ == Failure::IoError ? "Input/output error" : "Is a directory";
  }
  // The file in the support folder, unreadable: a link to a file whose reads fail, or a folder.
  bool make(const std::string& file, const std::string& bytes) {
    files_.emplace_back(file, bytes);
    std::error_code ec;
    if (failure_ == Failure::Folder) return fs::create_directory(support_ / file, ec);
    if (!mount_.ok()) return false;
    fs::create_symlink(mount_.put(file, bytes), support_ / file, ec);
    return !ec;
  }
  // Whether the file is as the test left it.
  bool untouched(const std::string& file) const {
    std::error_code ec;
    if (failure_ == Failure::Folder) return fs::is_directory(fs::symlink_status(support_ / file));
    return fs::read_symlink(support_ / file, ec).string() == mount_.path(file);
  }
  // The failure passes: the reads answer, or the real file takes the folder's place at once.
  bool pass() {
    if (failure_ == Failure::IoError) {
      mount_.failing(false);
      return true;
    }
    for (const auto& [file, bytes] : files_) {
      const fs::path real = support_ / ("." + file + ".real");
      spit(real, bytes);
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, (support_ / file).c_str(),
                      RENAME_EXCHANGE) != 0)
        return false;
      fs::remove_all(real);
    }
    return true;
  }

 private:
  Failure failure_;
  fs::path support_;
  FailingMount mount_;
  std::vector<std::pair<std::string, std::string>> files_;
};

const char* failureName(Failure f) { return f == Failure::IoError ? "reads failing" : "a folder"; }

// The reply of a save refused for that file.
std::string refusal(const std::string& file, const std::string& why) {
  return file + " could not be read (" + why + ") and is kept as it was";
}

void unreadableUntilItPasses(Failure failure) {
  struct Store {
    std::string file, bytes;
    std::function<std::string()> held;
    std::string none;  // held while the file is unread
    std::string method, target, body;
    std::string refused;  // the reply's fields after "ok" and "error"
    std::string answer, both, written;
  };
  const std::vector<Store> stores = {
      {"pitch-presets.json", R"({"/m/a.mp3":{"k":[1],"c":0},"/m/b.mp3":{"k":[2],"c":1}})",
       presetFiles, "", "POST", "/presets", R"({"file":"/m/c.mp3","k":[4],"c":0})", "",
       R"(200 {"ok":true})", R"("/m/a.mp3" "/m/b.mp3" "/m/c.mp3" )",
       R"({"/m/a.mp3":{"k":[1],"c":0},"/m/b.mp3":{"k":[2],"c":1},"/m/c.mp3":{"k":[4],"c":0}})"},
      {"controller-maps.json", R"({"A":{"bind":{}},"B":{"bind":{}}})",
       [] { return member("GET", "/controllers", "maps"); }, "{}", "POST",
       "/controllers/map?name=D", "{}", R"(,"map":{"bind":{}})",
       R"(200 {"ok":true,"map":{"bind":{}}})",
       R"({"A":{"bind":{}},"B":{"bind":{}},"D":{"bind":{}}})",
       R"({"A":{"bind":{}},"B":{"bind":{}},"D":{"bind":{}}})"},
      {"controllers.json", R"({"A":"deck1","B":"deck2"})",
       [] { return member("GET", "/controllers", "roles"); }, "{}", "POST",
       "/controllers/role?name=C&role=deck2", "", "", R"(200 {"ok":true})",
       R"({"A":"deck1","B":"deck2","C":"deck2"})", R"({"A":"deck1","B":"deck2","C":"deck2"})"},
  };
  // EQ profiles: a forget is refused while unread; a knob learned once it reads joins the file.
  const std::string eqFile = "eq-maps.json";
  const std::string eqBytes = R"({"Old":{"w":false,"d":[]},"Other":{"w":true,"d":[]}})";

  CoreRun run;
  const fs::path support = run.dir.path + "/support";
  fs::create_directories(support);
  Unreadable unreadable(failure, support);
  const std::string why = unreadable.why();
  for (const auto& s : stores)
    ASSERT_TRUE(unreadable.make(s.file, s.bytes)) << s.file << " (a FUSE mount needs root)";
  ASSERT_TRUE(unreadable.make(eqFile, eqBytes));
  const std::string source = unique("Learn box");
  FakePhone box(source, unique("eq box"));
  ASSERT_TRUE(box.midi) << "no JACK server";

  run.start();
  ASSERT_TRUE(started(run)) << run.output();
  ASSERT_TRUE(eqJoined()) << run.output();
  // Nothing of them is taken, and the start says why.
  for (const auto& s : stores) EXPECT_EQ(s.held(), s.none) << s.file;
  EXPECT_EQ(member("GET", "/eq", "learned"), "[]");
  for (const auto& s : stores)
    EXPECT_NE(run.output().find(s.file + " не прочитан (" + why + ") — "), std::string::npos)
        << s.file << "\n"
        << run.output();
  EXPECT_NE(run.output().find(eqFile + " не прочитан (" + why + ") — "), std::string::npos)
      << run.output();

  // Saves are refused with the reason, and change nothing.
  for (const auto& s : stores) {
    SCOPED_TRACE(s.file);
    EXPECT_EQ(call(s.method, s.target, s.body),
              R"(200 {"ok":false,"error":")" + refusal(s.file, why) + "\"" + s.refused + "}");
    EXPECT_EQ(s.held(), s.none);
    EXPECT_TRUE(unreadable.untouched(s.file));
  }
  EXPECT_EQ(call("POST", "/eq/forget?name=Other"),
            R"(200 {"ok":false,"error":")" + refusal(eqFile, why) + R"("})");
  EXPECT_EQ(member("GET", "/eq", "learned"), "[]");
  EXPECT_TRUE(unreadable.untouched(eqFile));
  EXPECT_TRUE(copies(support).empty());

  // Once the file reads, a save keeps its entries and adds the new one.
  ASSERT_TRUE(unreadable.pass()) << std::strerror(errno);
  for (const auto& s : stores) {
    SCOPED_TRACE(s.file);
    EXPECT_EQ(call(s.method, s.target, s.body), s.answer);
    EXPECT_EQ(s.held(), s.both);
    EXPECT_EQ(compact(support / s.file), s.written);
  }
  ASSERT_EQ(call("POST", "/eq/learn?name=" + encoded(source) + "&deck=2&band=2"),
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
  const std::string learned = R"([")" + source + R"(","Old","Other"])";
  EXPECT_EQ((*eq)["learned"]->text(), learned);
  EXPECT_EQ((*eq)["error"], nullptr) << eq->text();
  auto saved = JS::parse(slurp((support / eqFile).string()));
  ASSERT_TRUE(saved && saved->object()) << slurp((support / eqFile).string());
  std::string names;
  for (const auto& [name, p] : *saved->object()) names += name + ";";
  EXPECT_EQ(names, source + ";Old;Other;");

  // A restart lists what the files now hold.
  ASSERT_TRUE(stop(run));
  run.start();
  ASSERT_TRUE(started(run)) << run.output();
  ASSERT_TRUE(eqJoined()) << run.output();
  for (const auto& s : stores) EXPECT_EQ(s.held(), s.both) << s.file;
  EXPECT_EQ(member("GET", "/eq", "learned"), learned);
  ASSERT_TRUE(stop(run));
}

TEST(SettingsStarts, AFileWithReadsFailingIsNeitherUsedNorWrittenUntilTheyPass) {
  unreadableUntilItPasses(Failure::IoError);
}

TEST(SettingsStarts, AFolderInAFilesPlaceIsNeitherUsedNorWrittenUntilItIsAFileAgain) {
  unreadableUntilItPasses(Failure::Folder);
}

// An edit of the step patterns while their file cannot be read is not written over it; once it
// reads, the bank written holds the file's patterns and the edit, also where the edit's choice
// equals a made-up bank's (pattern 0 current, no track muted).
TEST(SettingsStarts, StepPatternsEditedWhileUnreadableKeepTheFilesPatternsOnceWritten) {
  const std::string file = "stepseq.json";
  const std::string bytes =
      R"({"cur":1,"pats":[null,{"s":")" + STEPS1 + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]}],"m":3})";
  for (Failure failure : {Failure::IoError, Failure::Folder}) {
    SCOPED_TRACE(failureName(failure));
    CoreRun run;
    const fs::path support = run.dir.path + "/support";
    fs::create_directories(support);
    Unreadable unreadable(failure, support);
    ASSERT_TRUE(unreadable.make(file, bytes));
    run.start({}, {{"MAROVEK_DEV", "1"}});
    ASSERT_TRUE(started(run)) << run.output();
    ASSERT_TRUE(run.waitFor(file + " не прочитан (" + unreadable.why() + ") — ", 10s))
        << run.output();
    ASSERT_EQ(call("POST", "/phone", patternEdit(0, STEPS0)), R"(200 {"ok":true})");
    EXPECT_TRUE(run.waitFor(
        "STEP SEQ: не сохранил паттерны (" + refusal(file, unreadable.why()) + ")", 10s))
        << run.output();
    EXPECT_TRUE(unreadable.untouched(file));
    EXPECT_TRUE(copies(support).empty());

    // Written at the save's next try.
    ASSERT_TRUE(unreadable.pass()) << std::strerror(errno);
    EXPECT_TRUE(waitUntil([&] { return stepsIn(support / file, 0) == quoted(STEPS0); }, 15s))
        << slurp((support / file).string());
    EXPECT_EQ(stepsIn(support / file, 1), quoted(STEPS1)) << slurp((support / file).string());
    auto bank = JS::parse(slurp((support / file).string()));
    ASSERT_TRUE(bank && (*bank)["cur"] && (*bank)["m"]) << slurp((support / file).string());
    EXPECT_EQ((*bank)["cur"]->text(), "0");
    EXPECT_EQ((*bank)["m"]->text(), "0");
    ASSERT_TRUE(stop(run));
  }
}

}  // namespace
}  // namespace marovek::test

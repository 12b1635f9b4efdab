#include "shared/SettingsFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/FileModesHold.h"
#include "tests/SmallDisk.h"
#include "tests/TempFolder.h"

namespace marovek {
namespace {

namespace fs = std::filesystem;
using test::FileModesHold;
using test::SmallDisk;

struct Folder : test::TempFolder {
  Folder() : TempFolder("settingsfile") {}
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Entries must be objects, as in most stores.
const SettingsFile::Check objectsOnly =
    SettingsFile::members([](const JS& e) { return e.object() != nullptr; });

std::vector<fs::path> keptAside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  return out;
}
std::vector<fs::path> keptAside(const Folder& f, const std::string& name) {
  return keptAside(f.dir, name);
}

TEST(SettingsFile, ADamagedFileStaysInPlaceUntilTheFirstWriteKeepsItsBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* taken;  // what the store gets, none when nothing
  };
  const std::vector<Case> cases = {
      {"a trailing comma", R"({"a":{"x":1},"b":{"x":2},})", nullptr},
      {"an entry of the wrong type", R"({"a":{"x":1},"b":5,"c":{"x":3}})",
       R"({"a":{"x":1},"c":{"x":3}})"},
      {"an array, not an object", R"([{"x":1}])", "{}"},
      {"not UTF-8", "{\"a\xff\":{}}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    const fs::path file = f.dir / "store.json";
    put(file, c.bytes);
    std::vector<std::string> lines;
    auto log = [&](std::string_view l) { lines.emplace_back(l); };
    // Two starts without a save: each takes the good entries, the file stays as it was.
    for (int start = 0; start < 2; ++start) {
      auto value = SettingsFile::read(file, objectsOnly, log);
      ASSERT_EQ(value.has_value(), c.taken != nullptr);
      if (c.taken) {
        EXPECT_EQ(value->text(), c.taken);
      }
      EXPECT_EQ(slurp(file), c.bytes);
      EXPECT_TRUE(keptAside(f, "store.json").empty());
      EXPECT_FALSE(SettingsFile::unread(file));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("store.json прочитан не весь"), std::string::npos) << lines[0];
    // The first write keeps the bytes aside; what it writes reads whole, so the next write
    // keeps nothing more.
    std::string error;
    ASSERT_TRUE(SettingsFile::write(file, R"({"new":{}})", &error)) << error;
    EXPECT_EQ(slurp(file), R"({"new":{}})");
    auto aside = keptAside(f, "store.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), c.bytes);
    ASSERT_TRUE(SettingsFile::read(file, objectsOnly, log));
    ASSERT_TRUE(SettingsFile::write(file, R"({"newer":{}})", &error)) << error;
    EXPECT_EQ(keptAside(f, "store.json").size(), 1u);
    EXPECT_EQ(lines.size(), 2u);
  }
}

TEST(SettingsFile, AFileThatCannotBeReadIsNotWrittenUntilItReads) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  // A folder in the file's place cannot be read (as root, no permission bits can stop it).
  fs::create_directory(file);
  EXPECT_FALSE(SettingsFile::read(file, objectsOnly, log));
  EXPECT_TRUE(SettingsFile::unread(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("store.json не прочитан (Is a directory)"), std::string::npos)
      << lines[0];
  std::string error;
  EXPECT_FALSE(SettingsFile::write(file, "{}", &error));
  EXPECT_NE(error.find("could not be read (Is a directory)"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(file));

  // Too many open files: the same, and the file's bytes stay.
  fs::remove(file);
  put(file, R"({"a":{}})");
  {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit few = was;
    few.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    EXPECT_FALSE(SettingsFile::read(file, objectsOnly, log));
    EXPECT_TRUE(SettingsFile::unread(file));
    EXPECT_FALSE(SettingsFile::write(file, "{}", &error));
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  }
  EXPECT_EQ(slurp(file), R"({"a":{}})");
  EXPECT_NE(lines.back().find("Too many open files"), std::string::npos) << lines.back();

  // Once it reads again the store takes it, and may write it.
  auto v = SettingsFile::read(file, objectsOnly, log);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), R"({"a":{}})");
  EXPECT_FALSE(SettingsFile::unread(file));
  ASSERT_TRUE(SettingsFile::write(file, R"({"a":{},"b":{}})", &error)) << error;
  EXPECT_TRUE(keptAside(f, "store.json").empty());

  // A store that writes without reading again: the bytes it never took are kept first.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(SettingsFile::read(file, objectsOnly, log));
  fs::remove(file);
  put(file, R"({"old":{}})");
  ASSERT_TRUE(SettingsFile::write(file, R"({"new":{}})", &error)) << error;
  auto aside = keptAside(f, "store.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), R"({"old":{}})");
}

TEST(SettingsFile, ChecksLeaveOutWhatDoesNotFit) {
  struct Case {
    const char* what;
    SettingsFile::Check check;
    std::string in, out;
    bool whole;
  };
  auto strings = SettingsFile::elements([](const JS& e) { return e.string() != nullptr; });
  const std::vector<Case> cases = {
      {"members all fit", objectsOnly, R"({"a":{},"b":{}})", R"({"a":{},"b":{}})", true},
      {"members some do not", objectsOnly, R"({"a":1,"b":{},"c":[]})", R"({"b":{}})", false},
      {"members of no object", objectsOnly, R"([1])", R"({})", false},
      {"elements all fit", strings, R"(["a","b"])", R"(["a","b"])", true},
      {"elements some do not", strings, R"(["a",2,"b",null])", R"(["a","b"])", false},
      {"elements of no array", strings, R"({"a":"b"})", R"([])", false},
      {"an object", SettingsFile::anObject, R"({"a":1})", R"({"a":1})", true},
      {"no object", SettingsFile::anObject, R"("x")", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JS v = *JS::parse(c.in);
    EXPECT_EQ(c.check(v).empty(), c.whole);
    EXPECT_EQ(v.text(), c.out);
  }
  // A key is named without the controls that would break the log line.
  JS keys = *JS::parse(R"({"a\nb\u0085\u001b[2J":1})");
  EXPECT_EQ(objectsOnly(keys), "не того типа, пропущено: «ab[2J»");
  JS mine = *JS::parse(R"({"a":1,"b":2})");
  SettingsFile::addMissing(mine, *JS::parse(R"({"b":3,"c":4})"));
  EXPECT_EQ(mine.text(), R"({"a":1,"b":2,"c":4})");
}

TEST(SettingsFile, AWholeOrMissingFileStaysWhereItIs) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  int logged = 0;
  auto log = [&](std::string_view) { ++logged; };
  EXPECT_FALSE(SettingsFile::read(file, objectsOnly, log));
  put(file, "{\n \"a\": {}\n}");
  auto v = SettingsFile::read(file, objectsOnly, log);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), R"({"a":{}})");
  EXPECT_EQ(f.files().size(), 1u);
  EXPECT_EQ(logged, 0);
}

TEST(SettingsFile, AFailedWriteSaysWhyAndLeavesTheFile) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  put(file, "{}");
  // A folder where the file's folder should be: nothing can be written there.
  const fs::path blocked = f.dir / "plain" / "store.json";
  put(f.dir / "plain", "x");
  std::string error;
  EXPECT_FALSE(SettingsFile::write(blocked, "{}", &error));
  EXPECT_FALSE(error.empty());
  // A directory in the file's place: the rename fails, the temporary goes.
  fs::create_directory(f.dir / "dir.json");
  put(f.dir / "dir.json" / "inside", "x");
  error.clear();
  EXPECT_FALSE(SettingsFile::write(f.dir / "dir.json", "{}", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(f.files().size(), 3u);
  EXPECT_EQ(slurp(file), "{}");
}

// A store that reads its file again at every retry hears why it could not once, not at every
// try; a new reason is said, and so is the old one once the file has read in between. Reads of
// JSON and of plain text are one file to it.
TEST(SettingsFile, AFileThatCannotBeReadIsSaidOnceUntilItReadsOrItsReasonChanges) {
  Folder f;
  const fs::path file = f.dir / "store.json";
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  auto folder = [&] {
    fs::remove_all(file);
    fs::create_directory(file);
  };
  auto whole = [&] {
    fs::remove_all(file);
    put(file, R"({"a":{}})");
  };
  auto locked = [&] {
    whole();
    fs::permissions(file, fs::perms::none);
  };
  // No writer ever comes: a read that waited for one would never end.
  auto pipe = [&] {
    fs::remove_all(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  };
  auto same = [] {};
  const std::string folderLine =
      "store.json не прочитан (Is a directory) — не сохраняю в него, пока не прочитаю";
  const std::string lockedLine =
      "store.json не прочитан (Permission denied) — не сохраняю в него, пока не прочитаю";
  struct Step {
    const char* what;
    std::function<void()> make;
    bool asText;
    std::string said;  // the new line, none when nothing new is said
    bool reads = false;
  };
  const std::vector<Step> steps = {
      {"a folder", folder, false, folderLine},
      {"the folder, read again", same, false, ""},
      {"the folder, read as text", same, true, ""},
      {"no permission", locked, false, lockedLine},
      {"no permission, read again", same, true, ""},
      {"the folder once more", folder, false, folderLine},
      {"the file whole", whole, false, "", true},
      {"the folder after the file read", folder, true, folderLine},
      {"the folder, read again after that", same, false, ""},
      {"a pipe", pipe, false,
       "store.json не прочитан (not a regular file) — не сохраняю в него, пока не прочитаю"},
  };
  FileModesHold modes;
  ASSERT_TRUE(modes.ok()) << std::strerror(errno);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    const size_t before = lines.size();
    const bool got = step.asText ? SettingsFile::text(file, log).has_value()
                                 : SettingsFile::read(file, objectsOnly, log).has_value();
    EXPECT_EQ(got, step.reads);
    EXPECT_EQ(SettingsFile::unread(file), !step.reads);
    ASSERT_EQ(lines.size(), before + (step.said.empty() ? 0 : 1));
    if (!step.said.empty()) {
      EXPECT_EQ(lines.back(), step.said);
    }
  }
}

// A damaged file whose save fails (the disk is full) is kept aside once, however often the save
// is tried again and the file read again meanwhile, in one run or at each start; the save that
// goes through keeps no other. The copy gets the permissions the file is written with.
TEST(SettingsFile, ADamagedFileIsKeptAsideOnceHoweverOftenItsSaveFails) {
  const std::string bytes = R"({"a":{"x":1},"b":5})";
  for (const bool eachStart : {false, true}) {
    SCOPED_TRACE(eachStart ? "one try at each start" : "tries in one run");
    Folder f;
    SmallDisk disk(f.dir / "disk");
    ASSERT_TRUE(disk.ok()) << std::strerror(disk.error());
    const fs::path file = disk.dir() / "store.json";
    put(file, bytes);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::vector<std::string> lines;
    // As a store saves: it read its file (at start, or again), then writes it.
    auto save = [&] {
      (void)SettingsFile::read(file, objectsOnly, {});
      std::string error;
      SettingsFile::Writing how{0600, [&](std::string_view l) { lines.emplace_back(l); }};
      return SettingsFile::write(file, R"({"a":{"x":1}})", &error, how);
    };
    ASSERT_TRUE(disk.fill());
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!eachStart) {
        EXPECT_FALSE(save());
        continue;
      }
      // A start of its own: a child process that knows nothing of the earlier tries.
      const pid_t child = ::fork();
      if (child == 0) ::_exit(save() ? 1 : 0);
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto kept = keptAside(disk.dir(), "store.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(file), bytes);
    EXPECT_EQ(lines.size(), eachStart ? 0u : 1u);

    disk.room();
    ASSERT_TRUE(save());
    EXPECT_EQ(slurp(file), R"({"a":{"x":1}})");
    EXPECT_EQ(keptAside(disk.dir(), "store.json").size(), 1u);
  }
}

}  // namespace
}  // namespace marovek

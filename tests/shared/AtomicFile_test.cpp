#include "shared/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace marovek {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomicfile-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir;
};

TEST_F(AtomicFileTest, WritesAndReplacesLeavingNoTemporary) {
  std::string p = path("settings.json");
  ASSERT_TRUE(AtomicFile::write(p, "{\"a\":1}"));
  EXPECT_EQ(read(p), "{\"a\":1}");

  // A reader holding the old file keeps seeing it whole while the new one takes its place.
  std::ifstream old(p, std::ios::binary);
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(AtomicFile::write(p, big));
  EXPECT_EQ(read(p), big);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "{\"a\":1}");

  ASSERT_TRUE(AtomicFile::write(p, ""));
  EXPECT_EQ(read(p), "");
  ASSERT_TRUE(AtomicFile::write(p, std::string("a\0b", 3)));
  EXPECT_EQ(read(p), std::string("a\0b", 3));
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

  // A name near the file-name limit still gets a temporary beside it.
  std::string longName(250, 'n');
  ASSERT_TRUE(AtomicFile::write(path(longName), "x"));
  EXPECT_EQ(read(path(longName)), "x");
}

TEST_F(AtomicFileTest, ModeIsExactWhenGivenAndFollowsUmaskOtherwise) {
  mode_t saved = ::umask(022);
  ASSERT_TRUE(AtomicFile::write(path("plain"), "x"));
  EXPECT_EQ(modeOf(path("plain")), 0644u);

  // Replacing a world-readable file with a secret narrows it.
  ASSERT_TRUE(AtomicFile::write(path("plain"), "secret", 0600));
  EXPECT_EQ(modeOf(path("plain")), 0600u);

  // The umask neither widens nor narrows an explicit mode.
  ::umask(0);
  ASSERT_TRUE(AtomicFile::write(path("key"), "k", 0600));
  EXPECT_EQ(modeOf(path("key")), 0600u);
  ::umask(0777);
  ASSERT_TRUE(AtomicFile::write(path("shared"), "s", 0644));
  EXPECT_EQ(modeOf(path("shared")), 0644u);
  ::umask(saved);
}

TEST_F(AtomicFileTest, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  std::string p = path("state.json");
  ASSERT_TRUE(AtomicFile::write(p, "old"));

  // The write itself fails part-way: a file size limit makes write() return EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code ec;
  bool ok = AtomicFile::write(p, std::string(100000, 'n'), std::nullopt, &ec);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ec, std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, ImpossibleTargetsAreReported) {
  fs::create_directory(dir / "busy");
  std::ofstream(dir / "busy" / "inside") << "keep";
  struct Case {
    std::string path;
    std::errc error;
  } cases[] = {
      {path("busy"), std::errc::is_a_directory},  // rename cannot replace a folder
      {path("missing/file"), std::errc::no_such_file_or_directory},
      {path("busy/inside/file"), std::errc::not_a_directory},
      {path("x/"), std::errc::invalid_argument},
      {"", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(AtomicFile::write(c.path, "data", std::nullopt, &ec)) << c.path;
    EXPECT_EQ(ec, std::make_error_code(c.error)) << c.path << ": " << ec.message();
  }
  EXPECT_EQ(read(path("busy/inside")), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
  std::vector<std::string> inside;
  for (auto& e : fs::directory_iterator(dir / "busy")) inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"inside"});
}

// A killed writer's temporaries go; anything else, a running writer's included, stays.
TEST_F(AtomicFileTest, StaleTemporariesOfDeadWritersAreRemoved) {
  // A process id that no longer runs: a child that has exited and been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());

  const std::vector<std::string> stale = {".devices.json.tmp-" + dead + "-0-0",
                                          ".a.b.tmp-" + dead + "-12-99"};
  const std::vector<std::string> kept = {
      "devices.json",
      ".devices.json.tmp-" + self + "-3-0",  // this process, maybe writing now
      ".devices.json.tmp-1-0-0",             // a running process
      "devices.json.tmp-" + dead + "-0-0",   // not hidden: not our naming
      ".tmp-" + dead + "-0-0",
      ".a.tmp-" + dead + "-0",
      ".a.tmp-" + dead + "-0-0.bak",
      ".a.tmp-" + dead + "-x-0",
      ".a.tmp--0-0",
  };
  for (const auto& n : stale) std::ofstream(dir / n) << "key";
  for (const auto& n : kept) std::ofstream(dir / n) << "keep";
  // Named alike, but not a file we wrote.
  const std::string folder = ".f.tmp-" + dead + "-0-0", link = ".l.tmp-" + dead + "-0-0";
  fs::create_directory(dir / folder);
  fs::create_symlink(dir / "devices.json", dir / link);

  EXPECT_EQ(AtomicFile::removeStale(dir.string()), 2);
  std::vector<std::string> want = kept;
  want.push_back(folder);
  want.push_back(link);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(read(path("devices.json")), "keep");
  EXPECT_EQ(AtomicFile::removeStale((dir / "missing").string()), 0);
}

// After a reboot or once process ids wrapped around, the id in a temporary's name may belong to
// a process that started after the temporary was written: not its writer, so the temporary
// goes. Temporaries written since their process started stay.
TEST_F(AtomicFileTest, TemporariesOfAReusedProcessIdAreRemoved) {
  // A process running now, started a moment ago.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  const std::string self = std::to_string(::getpid()), runs = std::to_string(other);
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;  // last written an hour ago, before its named process started
    bool stays;
  } cases[] = {
      {".devices.json.tmp-" + self + "-0-0", true, false},
      {".devices.json.tmp-" + runs + "-0-0", true, false},
      {".mac-id.tmp-" + self + "-1-0", false, true},
      {".mac-id.tmp-" + runs + "-1-0", false, true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    std::ofstream(path(c.name)) << "key";
    if (c.old) fs::last_write_time(path(c.name), hourAgo);
    if (c.stays) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(AtomicFile::removeStale(dir.string()), 2);
  EXPECT_EQ(entries(), want);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace marovek

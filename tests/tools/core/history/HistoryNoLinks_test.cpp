// The history on a file system without hard links. link(2) is replaced in this test program by
// one that fails on request as FAT, exFAT or a network mount does; otherwise it is the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/VirtualClock.h"
#include "tests/tools/core/history/HistoryTestUtil.h"
#include "tools/core/host/History.h"
#include "tools/core/serato/Deck.h"

namespace {

int forcedLinkErrno = 0;
// A file size limit that takes effect when link is called: the header write after it fails.
rlim_t sizeLimitAtLink = RLIM_INFINITY;

}  // namespace

extern "C" int link(const char* from, const char* to) {
  if (sizeLimitAtLink != RLIM_INFINITY) {
    struct rlimit l {};
    ::getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = sizeLimitAtLink;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  if (forcedLinkErrno) {
    errno = forcedLinkErrno;
    return -1;
  }
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

namespace marovek::test {
namespace {

const std::string DAY_HEADER = "\xEF\xBB\xBFTime,Deck,Artist,Title,BPM,Track BPM,Key,File\n";

Deck deck(std::string title, std::string file) {
  Deck d;
  d.artist = "A";
  d.title = std::move(title);
  d.file = std::move(file);
  return d;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  return out;
}

class HistoryNoLinks : public ::testing::Test {
 protected:
  void TearDown() override {
    forcedLinkErrno = 0;
    sizeLimitAtLink = RLIM_INFINITY;
  }
  void add(int deckIndex, const Deck& d) {
    History::add(deckIndex, d, [this](std::string_view l) { log.emplace_back(l); });
  }

  TempHistory home;
  Zone zone{"UTC"};
  VirtualClock clock{localMs(2024, 3, 9, 20, 0, 0)};
  std::vector<std::string> log;
};

TEST_F(HistoryNoLinks, RowsAreRecordedThroughAnExclusiveCreate) {
  for (int err : {EPERM, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(err);
    TempHistory fresh;
    forcedLinkErrno = err;
    log.clear();
    add(0, deck("One", "/a"));
    add(1, deck("Two", "/b"));
    EXPECT_EQ(slurp(fresh.dayFile("2024-03-09")),
              DAY_HEADER + "20:00:00,1,A,One,,,,/a\n20:00:00,2,A,Two,,,,/b\n");
    EXPECT_EQ(log, (std::vector<std::string>{"история: A — One", "история: A — Two"}));
    // The temporary of the failed link is gone.
    EXPECT_EQ(names(History::DIR()), std::vector<std::string>{"2024-03-09.csv"});
  }
}

TEST_F(HistoryNoLinks, AHeaderCutShortLeavesNoFile) {
  forcedLinkErrno = EPERM;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  sizeLimitAtLink = 20;  // the temporary is written whole; the real file gets 20 bytes
  add(0, deck("One", "/a"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  sizeLimitAtLink = RLIM_INFINITY;
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(log, std::vector<std::string>{"история: не записал (File too large)"});
  EXPECT_TRUE(names(History::DIR()).empty());

  // The play that could not be written goes in first at the next chance.
  add(0, deck("Two", "/b"));
  EXPECT_EQ(slurp(home.dayFile("2024-03-09")),
            DAY_HEADER + "20:00:00,1,A,One,,,,/a\n20:00:00,1,A,Two,,,,/b\n");
}

// Killed between the exclusive create and the header's end, a writer leaves the beginning of
// the header (here: nothing, or 20 bytes, where the file size limit cut it with SIGXFSZ); the
// next row completes the header first, and the night reads and exports whole.
TEST_F(HistoryNoLinks, AHeaderCutShortByAKillIsCompletedBeforeTheNextRow) {
  for (rlim_t cut : {rlim_t(0), rlim_t(20)}) {
    SCOPED_TRACE(cut);
    TempHistory fresh;
    const pid_t writer = ::fork();
    if (writer == 0) {
      const struct rlimit noCore {};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::signal(SIGXFSZ, SIG_DFL);
      forcedLinkErrno = EPERM;
      sizeLimitAtLink = cut;
      add(0, deck("One", "/a"));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_EQ(slurp(fresh.dayFile("2024-03-09")), DAY_HEADER.substr(0, cut));

    forcedLinkErrno = EPERM;
    log.clear();
    add(1, deck("Two", "/b"));
    EXPECT_EQ(slurp(fresh.dayFile("2024-03-09")), DAY_HEADER + "20:00:00,2,A,Two,,,,/b\n");
    EXPECT_EQ(History::tracks(History::read("2024-03-09")), std::vector<std::string>{"/b"});
    EXPECT_EQ(log, std::vector<std::string>{"история: A — Two"});
  }
}

TEST_F(HistoryNoLinks, OtherLinkErrorsAreReportedAsBefore) {
  forcedLinkErrno = EIO;
  add(0, deck("One", "/a"));
  EXPECT_EQ(log, std::vector<std::string>{"история: не записал (Input/output error)"});
  EXPECT_TRUE(names(History::DIR()).empty());
}

}  // namespace
}  // namespace marovek::test

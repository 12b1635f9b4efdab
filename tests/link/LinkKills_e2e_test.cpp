// The Link killed (-9) again and again in the middle of writing a file of its support folder:
// the temporaries those kills leave are gone once it has started again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "tests/link/LinkRun.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// Temporaries of our writes in the folder: hidden files with ".tmp-" in their names.
int temporaries(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    n += name[0] == '.' && name.find(".tmp-") != std::string::npos;
  }
  return n;
}

// Waits for a file whose name holds `part` to be made in the watched folder.
bool created(int watch, const std::string& part, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len && std::string(e->name).find(part) != std::string::npos) return true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

// The Link writes this computer's id when it finds none, first thing at start; each round takes
// the id away and kills the Link as soon as the id's temporary appears.
TEST(LinkKills, NoTemporaryLeftAfterKillsDuringWrites) {
  TempDir support;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::filesystem::create_directories(support.path());
  ASSERT_GE(::inotify_add_watch(watch, support.path().c_str(), IN_CREATE), 0);
  int hits = 0;
  for (int kill = 0; kill < 50; ++kill) {
    std::filesystem::remove(support.file("mac-id"));
    {
      LinkRun link(support.path());
      // Killed by the end of the scope.
      hits += created(watch, ".mac-id.tmp-", 20s);
    }
    // The id, when it got there, is whole.
    const std::string id = support.read("mac-id");
    EXPECT_TRUE(id.empty() || id.size() == 36) << id;
  }
  const int leftByKills = temporaries(support.path());
  std::filesystem::remove(support.file("mac-id"));
  LinkRun link(support.path());
  ASSERT_TRUE(link.waitUntil([&] { return std::filesystem::exists(support.file("mac-id")); }, 20s));
  const int left = temporaries(support.path());
  std::printf(
      "temporaries: %d kills during the write, %d left by them, %d left once the Link "
      "has started\n",
      hits, leftByKills, left);
  EXPECT_EQ(left, 0);
  EXPECT_GT(hits, 40);
  ::close(watch);
}

}  // namespace
}  // namespace marovek::test

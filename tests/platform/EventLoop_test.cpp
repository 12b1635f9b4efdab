#include "platform/EventLoop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace marovek {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, PausedWatchOnAHungUpSocketLetsTheLoopSleep) {
  auto loop = EventLoop::create();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);  // hung up: epoll reports this even for a registration without events
  int calls = 0;
  int id = loop->watch(sv[0], EPOLLIN, [&](uint32_t) { ++calls; });
  ASSERT_GE(id, 0);
  EXPECT_TRUE(loop->runOnce(1000));
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(loop->modify(id, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop->runOnce(60));
  // Woken at once by the hang-up, it would spin while the watch is paused.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(loop->modify(id, EPOLLIN));
  EXPECT_TRUE(loop->runOnce(1000));
  EXPECT_EQ(calls, 2);
  loop->unwatch(id);
  EXPECT_FALSE(loop->modify(id, EPOLLIN));
  ::close(sv[0]);
}

TEST(EventLoopTest, WatchOfABadDescriptorFails) {
  auto loop = EventLoop::create();
  EXPECT_EQ(loop->watch(-1, EPOLLIN, [](uint32_t) {}), -1);
  EXPECT_EQ(loop->watch(9999, EPOLLIN, [](uint32_t) {}), -1);
}

}  // namespace
}  // namespace marovek

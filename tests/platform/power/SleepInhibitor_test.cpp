// The inhibitor lock against a bus of the test's own, with a fake logind on it.
#include "platform/power/SleepInhibitor.h"
#include "tests/StuckBus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Spawn.h"

namespace marovek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A message bus daemon on a socket in a folder of its own.
struct Bus {
  std::string dir, address;
  pid_t pid = -1;
  Bus() {
    char tmpl[] = "/tmp/inhibit_test_XXXXXX";
    dir = ::mkdtemp(tmpl);
    address = "unix:path=" + dir + "/bus";
    Spawn::Options quiet;
    quiet.open(2, "/dev/null", O_WRONLY);
    pid = Spawn::start("/usr/bin/dbus-daemon",
                       {"--session", "--nofork", "--nopidfile", "--address=" + address}, quiet);
    // The socket's file comes as the daemon binds it, a moment before it listens: ready once a
    // client is taken in.
    for (int i = 0; i < 500; ++i) {
      if (DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr)) {
        const bool taken = dbus_bus_register(c, nullptr);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        if (taken) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Bus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

// logind's Inhibit as far as a client sees it: the arguments are recorded and the caller gets
// the writing end of a pipe whose reading end stays here, so its closing shows as end of file.
struct FakeLogind {
  DBusConnection* conn = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> args;
  int lockEnd = -1;
  // On the bus under logind's name.
  bool named = false;

  explicit FakeLogind(const std::string& address) {
    conn = dbus_connection_open_private(address.c_str(), nullptr);
    if (!conn || !dbus_bus_register(conn, nullptr)) return;
    named = dbus_bus_request_name(conn, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    thread = std::thread([this] {
      while (!stop && dbus_connection_read_write(conn, 50)) {
        while (DBusMessage* m = dbus_connection_pop_message(conn)) {
          if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
            const char *what = "", *who = "", *why = "", *mode = "";
            dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                  DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                  DBUS_TYPE_INVALID);
            int p[2];
            if (::pipe(p) != 0) std::abort();
            {
              std::lock_guard l(mu);
              args = {what, who, why, mode};
              lockEnd = p[0];
            }
            DBusMessage* reply = dbus_message_new_method_return(m);
            dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &p[1], DBUS_TYPE_INVALID);
            dbus_connection_send(conn, reply, nullptr);
            dbus_connection_flush(conn);
            dbus_message_unref(reply);
            ::close(p[1]);
          }
          dbus_message_unref(m);
        }
      }
    });
  }
  ~FakeLogind() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
    if (lockEnd >= 0) ::close(lockEnd);
  }
  // The holder closed its end.
  bool released(std::chrono::milliseconds within) {
    pollfd p{lockEnd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    char c;
    return ::read(lockEnd, &c, 1) == 0;
  }
};

TEST(SleepInhibitor, HeldWhileTheObjectLives) {
  Bus bus;
  FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.named);
  auto lock = SleepInhibitor::take("sleep:idle", "MAROVEK Helper",
                                   "Live MIDI bridge between phone and Serato", bus.address);
  ASSERT_TRUE(lock);
  {
    std::lock_guard l(logind.mu);
    EXPECT_EQ(logind.args,
              (std::vector<std::string>{"sleep:idle", "MAROVEK Helper",
                                        "Live MIDI bridge between phone and Serato", "block"}));
  }
  EXPECT_FALSE(logind.released(100ms));
  lock.reset();
  EXPECT_TRUE(logind.released(2s));
}

TEST(SleepInhibitor, NoLogindNoLock) {
  Bus bus;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepInhibitor::take("sleep:idle", "x", "y", bus.address));
  EXPECT_FALSE(SleepInhibitor::take("sleep:idle", "x", "y", "unix:path=" + bus.dir + "/none"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A system bus that takes the connection and never answers holds the taker for its time limit
// in all, whether it is named or is the system's.
TEST(SleepInhibitor, AStuckBusHoldsTheTakerNoLongerThanItsTimeLimit) {
  test::StuckBus stuck;
  ASSERT_TRUE(stuck.ok());
  for (const std::string& address : {stuck.address(), std::string()}) {
    SCOPED_TRACE(address.empty() ? "the system bus" : address);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SleepInhibitor::take("sleep:idle", "x", "y", address, 500));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  EXPECT_EQ(stuck.taken(), 2);
}

}  // namespace
}  // namespace marovek

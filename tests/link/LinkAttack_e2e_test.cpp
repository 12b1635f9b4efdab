// Hostile peers on the Link's port while a paired phone comes back. Each attack runs in a
// network namespace of its own; the known phone reconnects through its key challenge during the
// attack and must be admitted at once, and the Link's memory must stay bounded. The figures are
// printed for the record.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/link/LinkFixture.h"
#include "tests/link/ProcStatus.h"

namespace marovek::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sends what the socket takes now; false once the peer is gone.
bool push(int fd, std::string_view bytes, size_t& sent) {
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

// Connections of an attacker from 127.0.1.<1 + i / perAddress>, none of them read.
std::vector<LinkPhone> strangers(int count, int perAddress, const std::string& net = "127.0.1.") {
  std::vector<LinkPhone> out;
  for (int i = 0; i < count; ++i) {
    LinkPhone p;
    const int rcv = 4096;
    if (!p.connect("127.0.0.1", 47401, std::chrono::milliseconds(5000),
                   net + std::to_string(1 + i / perAddress)))
      continue;
    ::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    out.push_back(std::move(p));
  }
  return out;
}

struct Figures {
  std::vector<double> pairMs;  // each try of the known phone; negative: not admitted
  long baseKb = 0, peakKb = 0;
  double worst() const {
    return pairMs.empty() ? -1 : *std::max_element(pairMs.begin(), pairMs.end());
  }
  bool allServed() const {
    return !pairMs.empty() &&
           std::none_of(pairMs.begin(), pairMs.end(), [](double v) { return v < 0; });
  }
};

class Attack : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Freed memory counts as freed: the sanitiser's quarantine would hold it as resident.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
    LinkPhone p = phone();
    key = admitNew(p, "dev-1").key;
    ASSERT_TRUE(isHex(key, 64));
  }

  // The known phone connects again and proves its key: milliseconds until it is admitted, or
  // -1 when it is not within the time.
  double reconnect(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto t0 = Clock::now();
    LinkPhone p;
    if (!p.connect("127.0.0.1", 47401, limit)) return -1;
    auto left = [&] {
      return std::max(
          std::chrono::milliseconds(1),
          limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    };
    if (!p.hello("dev-1", "Phone")) return -1;
    auto ch = p.readPairing(LinkPhone::CHALLENGE, left());
    if (!ch) return -1;
    if (!p.sendJson(LinkPhone::PROOF,
                    JS::Object{{"h", LinkPhone::proofOf(key, jsStr((*ch)["n"]))}}))
      return -1;
    auto st = p.readPairing(LinkPhone::STATUS, left());
    if (!st || jsStr((*st)["s"]) != "ok") return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  // The core's side of the channel read on a thread of its own, as the core reads it while
  // strangers connect; `run` is the thread's until coreStops().
  void coreReads() {
    run->pump(std::chrono::milliseconds(100));
    baseKb = statusKb(run->pid(), "VmRSS");
    coreStop = false;
    core = std::thread([this] {
      while (!coreStop) run->pump(std::chrono::milliseconds(20));
    });
  }
  void coreStops() {
    coreStop = true;
    if (core.joinable()) core.join();
  }
  void TearDown() override { coreStops(); }

  // Runs the attack on a thread of its own while the known phone reconnects `tries` times, the
  // first after `settle`.
  Figures during(const std::function<void(std::atomic<bool>&)>& attack, int tries,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(1000)) {
    Figures f;
    f.baseKb = baseKb;
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    std::this_thread::sleep_for(settle);
    for (int i = 0; i < tries; ++i) {
      f.pairMs.push_back(reconnect());
      f.peakKb = std::max(f.peakKb, statusKb(run->pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    f.peakKb = std::max(f.peakKb, statusKb(run->pid(), "VmHWM"));
    stop = true;
    attacker.join();
    coreStops();
    return f;
  }

  void report(const char* name, const Figures& f) {
    std::ostringstream s;
    s << name << ": phone admitted in";
    for (double v : f.pairMs) s << " " << static_cast<long>(v) << " ms";
    s << "; Link RSS " << f.baseKb / 1024 << " MB before, " << f.peakKb / 1024 << " MB at peak";
    std::cout << s.str() << std::endl;
    RecordProperty("figures", s.str());
  }

  // Goals: the phone is admitted every time (the target is half a second; the bound here
  // leaves room for a loaded machine and the sanitisers) and the Link's memory grows by less
  // than what its whole budget allows.
  void expectServed(const Figures& f) {
    EXPECT_TRUE(f.allServed()) << "the known phone was shut out";
    EXPECT_LT(f.worst(), 1500);
    EXPECT_LT(f.peakKb - f.baseKb, 48 * 1024);
  }

  std::string key;
  long baseKb = 0;
  std::thread core;
  std::atomic<bool> coreStop{false};
};

TEST_F(Attack, HelloFloodersThatNeverRead) {
  coreReads();
  auto flooders = strangers(50, 1);
  ASSERT_EQ(flooders.size(), 50u);
  Figures f = during(
      [&](std::atomic<bool>& stop) {
        std::vector<std::string> hellos;
        for (int i = 0; i < 50; ++i)
          hellos.push_back(LinkPhone::frame(LinkPhone::message(
              LinkPhone::HELLO,
              JS(JS::Object{{"id", "flood-" + std::to_string(i)}, {"name", "F"}}).text())));
        std::vector<size_t> sent(50, 0);
        while (!stop) {
          bool any = false;
          for (size_t i = 0; i < flooders.size(); ++i) {
            if (flooders[i].fd() < 0) continue;
            if (!push(flooders[i].fd(), hellos[i], sent[i])) {
              flooders[i].close();
              continue;
            }
            if (sent[i] == hellos[i].size()) sent[i] = 0, any = true;
          }
          // A breath between rounds leaves this machine's own core and phone some time.
          std::this_thread::sleep_for(std::chrono::microseconds(any ? 200 : 1000));
        }
      },
      3);
  report("50 hello flooders", f);
  expectServed(f);
}

TEST_F(Attack, FramesOneByteShortOfTheLimit) {
  coreReads();
  auto senders = strangers(400, 8);
  ASSERT_EQ(senders.size(), 400u);
  const uint32_t n = (1u << 20) - 1;
  std::string head = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
  const std::string frame = head + std::string(n - 1, 'x');  // one byte short: never complete
  Figures f = during(
      [&](std::atomic<bool>& stop) {
        std::vector<size_t> sent(senders.size(), 0);
        while (!stop) {
          bool moved = false;
          for (size_t i = 0; i < senders.size(); ++i) {
            if (senders[i].fd() < 0 || sent[i] == frame.size()) continue;
            size_t before = sent[i];
            if (!push(senders[i].fd(), std::string_view(frame).substr(0, before + (256u << 10)),
                      sent[i]))
              senders[i].close();
            moved = moved || sent[i] != before;
          }
          if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      3, std::chrono::milliseconds(3000));
  report("400 frames of 1 MiB less a byte", f);
  expectServed(f);
}

TEST_F(Attack, NewDeviceIdsRaiseFewNotifications) {
  coreReads();
  auto askers = strangers(40, 1);
  ASSERT_EQ(askers.size(), 40u);
  std::atomic<int> asked{0};
  auto t0 = Clock::now();
  Figures f = during(
      [&](std::atomic<bool>& stop) {
        // 3,600 new devices in at most 10 s, each a hello and a request for access.
        std::vector<std::string> pending(askers.size());
        std::vector<size_t> sent(askers.size(), 0);
        while (!stop && asked < 3600) {
          for (size_t i = 0; i < askers.size() && asked < 3600; ++i) {
            if (askers[i].fd() < 0) continue;
            if (sent[i] == pending[i].size()) {
              const std::string id = "new-" + std::to_string(asked++);
              pending[i] = LinkPhone::frame(LinkPhone::message(
                               LinkPhone::HELLO, JS(JS::Object{{"id", id}, {"name", id}}).text())) +
                           LinkPhone::frame(LinkPhone::message(LinkPhone::REQUEST));
              sent[i] = 0;
            }
            if (!push(askers[i].fd(), pending[i], sent[i])) askers[i].close();
          }
          std::this_thread::sleep_for(std::chrono::microseconds(2500));
        }
      },
      3);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run->pump(std::chrono::milliseconds(300));
  std::string notes = dir.read("notify.log");
  size_t shown = 0;
  for (size_t p = 0; (p = notes.find("--\n", p)) != std::string::npos; p += 3) ++shown;
  report("3,600 new device ids", f);
  std::cout << "  " << asked << " requests in " << secs << " s: " << shown << " notifications"
            << std::endl;
  expectServed(f);
  EXPECT_GE(shown, 1u);
  EXPECT_LE(static_cast<double>(shown), secs / 5 + 1);
}

TEST_F(Attack, IdleConnectionsFromThePhonesOwnAddress) {
  coreReads();
  auto idle = strangers(8, 8, "127.0.0.");  // 127.0.0.1, the phone's own address
  ASSERT_EQ(idle.size(), 8u);
  Figures f = during([](std::atomic<bool>&) {}, 3, std::chrono::milliseconds(300));
  report("8 idle connections from the phone's address", f);
  expectServed(f);
}

}  // namespace
}  // namespace marovek::test

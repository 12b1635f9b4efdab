// The built MAROVEK Bridge under a flood: a peer holding a valid session token sends note and
// ping datagrams as fast as it can, each from a new source port or all from one, while a paired
// phone plays 20 notes. The peer floods from an address of its own, or from the phone's own
// address with the phone's own token (both travel in the clear and can be sniffed). The phone
// must be served while the flood lasts and the Bridge's memory must not grow with it, also
// when the Bridge is kept short of processor time and reads far more slowly than the flood
// arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/Release.h"
#include "tests/bridge/PortSockets.h"
#include "tests/bridge/SeratoMidi.h"
#include "tests/link/LinkRun.h"
#include "tests/peers/fake_phone/UdpPhone.h"

namespace marovek::bridge::test {
namespace {

using namespace std::chrono_literals;
using fake::UdpPhone;
using marovek::test::LinkRun;
using marovek::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string PHONE_TOKEN = "00112233445566ff";
const std::string ATTACK_TOKEN = "a1a2a3a4a5a6a7a8";
const std::string PROGRAM = MAROVEK_BINARY_DIR "/bin/MAROVEK Bridge";

// Resident memory of a process in kB, 0 when it cannot be read.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Datagrams the kernel dropped for want of room at the Bridge's sockets of UDP 47400: those
// connected to remotePort, or all of them when it is 0.
long socketDrops(uint16_t remotePort = 0) {
  long drops = 0;
  for (const auto& s : portSockets())
    if (!remotePort || s.remotePort == remotePort) drops += s.drops;
  return drops;
}

// The processor this test's flooder and starved Bridge share: one of those the test may use,
// a different one for tests run side by side.
int sharedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus.empty() ? 0 : cpus[static_cast<size_t>(getpid()) % cpus.size()];
}

bool pinThread(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

struct Row {
  const char* name;
  const char* from;
  const std::string& token;
  // Every datagram from one port, which the Bridge admits: the flood comes to that entry's own
  // socket. Otherwise each comes from a new port.
  bool onePort;
  // The Bridge's main thread, which reads the datagrams, shares one processor with the flooder
  // at the lowest priority: it reads far more slowly than the flood arrives, as on a machine
  // busy with Serato.
  bool starved;
};

// Sends from the row's address until stopped or its bounds are reached.
class Flood {
 public:
  // cpu >= 0: the flooding thread runs on that processor only.
  Flood(const Row& row, int cpu)
      : token_(UdpPhone::tokenBytes(row.token)), onePort_(row.onePort), cpu_(cpu) {
    from_.sin_family = AF_INET;
    inet_pton(AF_INET, row.from, &from_.sin_addr);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_; }
  // False once it has reached its bounds.
  bool running() const { return running_; }
  bool pinFailed() const { return pinFailed_; }

 private:
  static constexpr long MAX_PACKETS = 5000000;
  static constexpr auto MAX_TIME = 30s;

  void run() {
    if (cpu_ >= 0 && !pinThread(0, cpu_)) pinFailed_ = true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47400);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = -1;
    if (onePort_) {
      one = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (one < 0 || ::bind(one, reinterpret_cast<sockaddr*>(&from_), sizeof from_) != 0)
        stop_ = true;
    }
    const auto until = Clock::now() + MAX_TIME;
    for (uint32_t i = 0; !stop_ && sent_ < MAX_PACKETS && Clock::now() < until; ++i) {
      std::string p;
      if (i % 2 == 0)  // a note on a channel and note of its own choosing, never released
        p = std::string{'M',    static_cast<char>(i >> 8),  static_cast<char>(i),
                        '\x95', static_cast<char>(i % 128), '\x64'};
      else
        p = "P" + std::string(8, static_cast<char>(i));
      p += token_;
      if (one >= 0) {
        if (::sendto(one, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
          ++sent_;
        continue;
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from_), sizeof from_) == 0 &&
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        ++sent_;
      ::close(fd);
    }
    if (one >= 0) ::close(one);
    running_ = false;
  }

  std::string token_;
  bool onePort_;
  int cpu_;
  sockaddr_in from_{};
  std::atomic<bool> stop_{false}, running_{true}, pinFailed_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BridgeFlood : public ::testing::TestWithParam<Row> {};

TEST_P(BridgeFlood, APhoneIsServedAndMemoryStaysFlatDuringAValidTokenFlood) {
  const Row row = GetParam();
  TempDir dir;
  SeratoMidi serato;
  ASSERT_TRUE(serato.ok()) << "no JACK server";
  LinkRun run(PROGRAM, dir.path(), LinkRun::Env{}, dir.file("out"));
  ASSERT_TRUE(serato.attach());
  run.send(JS::Object{{"allow", JS::Array{JS::Array{"127.0.0.2", PHONE_TOKEN},
                                          JS::Array{"127.0.0.1", ATTACK_TOKEN}}}});
  UdpPhone phone(PHONE_TOKEN, "127.0.0.1", 47400, "127.0.0.2");
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) {
    phone.ping("ready...");
    auto d = phone.read(100ms);
    ready = d && (*d)[0] == 'p';
  }
  ASSERT_TRUE(ready);
  const int cpu = row.starved ? sharedCpu() : -1;
  if (row.starved) {
    ASSERT_TRUE(pinThread(run.pid(), cpu)) << std::strerror(errno);
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(run.pid()), 19), 0)
        << std::strerror(errno);
  }
  const long rssStart = rssKb(run.pid());

  long rssPeak = rssStart;
  std::map<int, Clock::time_point> sentAt;  // note -> when the phone sent it
  // What arrived of the phone's notes, and how long each took.
  auto arrived = [&] {
    std::map<int, double> ms;
    auto got = serato.now();
    auto at = serato.arrivals();
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].size() == 3 && got[i][0] == 0x90 && sentAt.count(got[i][1]) && got[i][2] > 0 &&
          !ms.count(got[i][1]))
        ms[got[i][1]] =
            std::chrono::duration<double, std::milli>(at[i] - sentAt[got[i][1]]).count();
    return ms;
  };
  long flooded = 0, floodedBefore = 0, floodedDuring = 0;
  bool floodRan = false;
  {
    Flood flood(row, cpu);
    std::this_thread::sleep_for(300ms);
    floodedBefore = flood.sent();
    for (int k = 0; k < 20; ++k) {
      const int note = 40 + k;
      sentAt[note] = Clock::now();
      phone.midi(static_cast<uint16_t>(2 * k + 1), 0x90, static_cast<uint8_t>(note), 0x64);
      std::this_thread::sleep_for(50ms);
      phone.midi(static_cast<uint16_t>(2 * k + 2), 0x80, static_cast<uint8_t>(note), 0);
      std::this_thread::sleep_for(50ms);
      rssPeak = std::max(rssPeak, rssKb(run.pid()));
    }
    floodedDuring = flood.sent() - floodedBefore;
    // The flood goes on until the phone's notes are in: each must be served while it lasts,
    // not once it is over. A Bridge short of processor time may take seconds.
    for (auto until = Clock::now() + 20s; arrived().size() < 20 && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    floodRan = flood.running();
    flood.stop();
    flooded = flood.sent();
    ASSERT_FALSE(flood.pinFailed());
  }
  // The table never grows with the flood, so the memory is back at once; no need to wait for
  // the entries' 10 s of silence.
  std::this_thread::sleep_for(1s);
  const long rssAfter = rssKb(run.pid());

  auto notes = arrived();
  std::vector<double> lat;
  for (const auto& [n, ms] : notes) lat.push_back(ms);
  std::sort(lat.begin(), lat.end());
  std::ostringstream figures;
  figures << row.name << ": flood " << flooded << " datagrams (" << floodedDuring
          << " while the phone played), " << socketDrops() << " dropped at the port ("
          << socketDrops(phone.localPort()) << " of the phone's); phone note-ons " << notes.size()
          << "/20; latency median " << (lat.empty() ? -1 : lat[lat.size() / 2]) << " ms, max "
          << (lat.empty() ? -1 : lat.back()) << " ms, the flood "
          << (floodRan ? "still running" : "over") << "; RSS start " << rssStart / 1024
          << " MB, peak " << rssPeak / 1024 << " MB, 1 s after " << rssAfter / 1024 << " MB";
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  EXPECT_GT(floodedDuring, 10000) << figures.str();
  EXPECT_TRUE(floodRan) << figures.str();
  EXPECT_EQ(notes.size(), 20u) << figures.str();
  // A Bridge short of processor time answers as late as the scheduler lets it run.
  if (!row.starved) {
    EXPECT_LT(lat.empty() ? 0 : lat.back(), 1000) << figures.str();
  }
  EXPECT_LE(rssAfter - rssStart, 10 * 1024) << figures.str();
}
MAROVEK_RELEASE_TOO(BridgeFlood, APhoneIsServedAndMemoryStaysFlatDuringAValidTokenFlood);

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeFlood,
    ::testing::Values(
        Row{"anotherAddress", "127.0.0.1", ATTACK_TOKEN, false, false},
        Row{"phonesOwnAddressAndToken", "127.0.0.2", PHONE_TOKEN, false, false},
        Row{"anotherAddressBridgeShortOfCpu", "127.0.0.1", ATTACK_TOKEN, false, true},
        Row{"phonesOwnAddressAndTokenBridgeShortOfCpu", "127.0.0.2", PHONE_TOKEN, false, true},
        Row{"oneAdmittedPortBridgeShortOfCpu", "127.0.0.1", ATTACK_TOKEN, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marovek::bridge::test

// The built MAROVEK Bridge under a flood: a peer holding a valid session token sends note and
// ping datagrams as fast as it can, each from a new source port, while a paired phone plays 20
// notes. The peer floods from an address of its own, or from the phone's own address with the
// phone's own token (both travel in the clear and can be sniffed). The phone must be served
// and the Bridge's memory must not grow with the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/Release.h"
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

// Datagrams the kernel dropped for want of room at the Bridge's socket (UDP 47400).
long socketDrops() {
  std::ifstream in("/proc/net/udp6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    fields >> slot >> local;
    if (!local.ends_with(":B928")) continue;
    while (fields >> field) {
    }
    return std::stol(field);
  }
  return -1;
}

// Sends from `from` until stopped or its bounds are reached, each datagram from a socket of
// its own.
class Flood {
 public:
  Flood(const std::string& from, const std::string& token) : token_(UdpPhone::tokenBytes(token)) {
    from_.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &from_.sin_addr);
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

 private:
  static constexpr long MAX_PACKETS = 400000;
  static constexpr auto MAX_TIME = 10s;

  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47400);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto until = Clock::now() + MAX_TIME;
    for (uint32_t i = 0; !stop_ && sent_ < MAX_PACKETS && Clock::now() < until; ++i) {
      std::string p;
      if (i % 2 == 0)  // a note on a channel and note of its own choosing, never released
        p = std::string{'M',    static_cast<char>(i >> 8),  static_cast<char>(i),
                        '\x95', static_cast<char>(i % 128), '\x64'};
      else
        p = "P" + std::string(8, static_cast<char>(i));
      p += token_;
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from_), sizeof from_) == 0 &&
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        ++sent_;
      ::close(fd);
    }
    running_ = false;
  }

  std::string token_;
  sockaddr_in from_{};
  std::atomic<bool> stop_{false}, running_{true};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

struct Row {
  const char* name;
  const char* from;
  const std::string& token;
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
  const long rssStart = rssKb(run.pid());

  long rssPeak = rssStart;
  std::map<int, Clock::time_point> sentAt;  // note -> when the phone sent it
  long flooded = 0, floodedBefore = 0, floodedDuring = 0;
  bool floodRan = false;
  {
    Flood flood(row.from, row.token);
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
    // The flood is still going when the phone's last note has been sent.
    floodedDuring = flood.sent() - floodedBefore;
    floodRan = flood.running();
    std::this_thread::sleep_for(300ms);
    flood.stop();
    flooded = flood.sent();
  }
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
  for (auto until = Clock::now() + 5s; arrived().size() < 20 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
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
          << " while the phone played), " << socketDrops()
          << " dropped at the socket; phone note-ons " << notes.size() << "/20; latency median "
          << (lat.empty() ? -1 : lat[lat.size() / 2]) << " ms, max "
          << (lat.empty() ? -1 : lat.back()) << " ms; RSS start " << rssStart / 1024 << " MB, peak "
          << rssPeak / 1024 << " MB, 1 s after " << rssAfter / 1024 << " MB";
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  EXPECT_GT(floodedDuring, 10000) << figures.str();
  EXPECT_TRUE(floodRan) << figures.str();
  EXPECT_EQ(notes.size(), 20u) << figures.str();
  EXPECT_LT(lat.empty() ? 0 : lat.back(), 1000) << figures.str();
  EXPECT_LE(rssAfter - rssStart, 10 * 1024) << figures.str();
}
MAROVEK_RELEASE_TOO(BridgeFlood, APhoneIsServedAndMemoryStaysFlatDuringAValidTokenFlood);

INSTANTIATE_TEST_SUITE_P(Rows, BridgeFlood,
                         ::testing::Values(Row{"anotherAddress", "127.0.0.1", ATTACK_TOKEN},
                                           Row{"phonesOwnAddressAndToken", "127.0.0.2",
                                               PHONE_TOKEN}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marovek::bridge::test

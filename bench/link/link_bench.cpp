// Latency through the built MAROVEK Link against a bare relay on the same socket kinds (TCP to
// the phones, a local socket pair to the core) that does only the framing and the Base64:
//   phone -> core: one frame from a phone until its {"cmd"} line is read;
//   core -> phones: one {"send"} line until all 8 admitted phones hold the frame.
// Reported as p50 and p99 in microseconds and as ratios Link / relay (goal: at most 1.2).
// Runs in a network namespace of its own when it may, so the Link's fixed port is free.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "shared/Base64.h"
#include "shared/JS.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;
// Must stay at 16 or below, because keyOf gives each phone a hex digit of its own.
constexpr int PHONES = 8;
// Rounds per block, not per run: BM_LinkLatency runs four blocks on each side, so a full run gives
// 8000 samples for the Link and 8000 for the relay.
constexpr int ROUNDS = 2000;
constexpr uint16_t RELAY_PORT = 47419;

// A frame is the body's length as four bytes, highest first, then the body. The 68-byte message
// that upward sends gets the head 00 00 00 44.
std::string frameOf(std::string_view body) {
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  out.append(body);
  return out;
}

// Three fixed bytes and the kind make a four-byte head before the payload; linkRig skips the same
// four bytes when it parses the challenge.
std::string message(char kind, std::string_view payload) {
  std::string m = "\x7DKQ";
  m += kind;
  m.append(payload);
  return m;
}

// Loops because send may take only part of the bytes. A full socket buffer is waited out in polls
// of 100 ms, with no limit on their number.
void sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    // The rest is dropped without a word to the caller, who notices only when the expected answer
    // does not arrive.
    if (n <= 0) return;
    b.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocking reads of one stream with a buffer.
struct Stream {
  int fd = -1;
  std::string buf;
  // Adds whatever has arrived to the buffer, waiting at most 5 s. False covers a timeout, an error
  // and the peer's close alike, and it is what ends the loops in frame and line.
  bool more() {
    char chunk[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One read may bring half a frame or several, so the length is checked against the buffer first
  // and bytes past the frame stay for the next call. The body comes back without its length.
  std::optional<std::string> frame() {
    while (true) {
      if (buf.size() >= 4) {
        // The step through uint8_t matters: where char is signed, a byte of 0x80 or more would
        // otherwise extend its sign into the higher bytes of the length.
        auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[i])); };
        uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        if (buf.size() >= 4 + n) {
          std::string body = buf.substr(4, n);
          buf.erase(0, 4 + n);
          return body;
        }
      }
      if (!more()) return std::nullopt;
    }
  }
  std::optional<std::string> line() {
    while (true) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (!more()) return std::nullopt;
    }
  }
  // Lines without the key are consumed and lost, so calls must follow the order in which the peer
  // writes.
  std::optional<std::string> lineWith(std::string_view key) {
    while (auto l = line())
      if (l->find(key) != std::string::npos) return l;
    return std::nullopt;
  }
};

// Phone `phone` connects from an address of its own, 127.0.2.<1 + phone>, as phones on a
// Wi-Fi do: the Link paces pairing messages per address.
int connectTo(uint16_t port, int phone) {
  // Up to 200 tries 50 ms apart, about 10 s, give the listener time to come up. Each try takes a
  // new socket, as one whose connect failed is not reliably usable again.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000201u + static_cast<uint32_t>(phone));
    // The port is left at 0, so the kernel picks a free one. A failed bind gives up at once; only
    // a failed connect is tried again.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Without this, Nagle's algorithm could hold small frames back and the wait would be counted
      // as latency.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// 64 equal hex digits, that is 32 key bytes: phone 3 gets 32 bytes of 0x33. linkRig uses it both
// for devices.json and for the proof, and the two must agree.
std::string keyOf(int i) { return std::string(64, "0123456789abcdef"[i]); }

// HMAC-SHA256 over the challenge text as received, keyed with the bytes that the hex stands for
// and not with the hex text. The result is 64 lowercase hex digits.
std::string proofOf(const std::string& keyHex, const std::string& challenge) {
  std::string key;
  for (size_t i = 0; i < keyHex.size(); i += 2)
    key += static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += "0123456789abcdef"[mac[i] >> 4];
    out += "0123456789abcdef"[mac[i] & 15];
  }
  return out;
}

// The reference: a relay doing only the framing and the Base64, one poll loop.
[[noreturn]] void relay(int listenFd, int core) {
  std::vector<Stream> phones;
  Stream coreIn{core, {}};
  while (true) {
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}, {core, POLLIN, 0}};
    // Entry 2 + i belongs to phones[i]; the reading loop below relies on this order.
    for (auto& p : phones) fds.push_back({p.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), -1);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A phone accepted in this turn has no entry in fds yet. The loop below is bounded by fds,
      // so it first reads this phone after the next poll.
      phones.push_back({fd, {}});
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[65536];
      ssize_t n = ::recv(core, chunk, sizeof chunk, 0);
      // The bench closing its end stops the relay. _exit leaves out the exit handlers and stream
      // flushing inherited from the parent by fork.
      if (n <= 0) ::_exit(0);
      coreIn.buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = coreIn.buf.find('\n')) != std::string::npos) {
        std::string l = coreIn.buf.substr(0, nl);
        coreIn.buf.erase(0, nl + 1);
        auto a = l.find("\"send\":\"");
        if (a == std::string::npos) continue;
        // Past the 8 characters of "send":" to the first Base64 character; the value runs to the
        // next quote, which Base64 cannot contain.
        a += 8;
        auto msg = Base64::decode(std::string_view(l).substr(a, l.find('"', a) - a));
        if (!msg) continue;
        std::string f = frameOf(*msg);
        for (auto& p : phones) sendAll(p.fd, f);
      }
    }
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      if (!(fds[2 + i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      ssize_t n = ::recv(phones[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) continue;
      Stream& s = phones[i];
      s.buf.append(chunk, static_cast<size_t>(n));
      while (s.buf.size() >= 4) {
        auto b = [&](int k) { return static_cast<uint32_t>(static_cast<uint8_t>(s.buf[k])); };
        uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        if (s.buf.size() < 4 + len) break;
        std::string line = "{\"cmd\":\"" + Base64::encode(std::string_view(s.buf).substr(4, len)) +
                           "\",\"from\":\"\"}\n";
        s.buf.erase(0, 4 + len);
        sendAll(core, line);
      }
    }
  }
}

// The Link and the relay take the same shape, so upward, downward and stopRig work on either.
struct Rig {
  pid_t pid = -1;
  Stream core;
  std::vector<Stream> phones;
};

void stopRig(Rig& r) {
  for (auto& p : r.phones) ::close(p.fd);
  ::close(r.core.fd);
  // A pid of -1 passed to kill would signal every process the bench may signal. The signal is
  // needed besides the closes above: the relay is forked after the Link is set up and holds copies
  // of the Link's descriptors.
  if (r.pid > 0) {
    ::kill(r.pid, SIGTERM);
    ::waitpid(r.pid, nullptr, 0);
  }
}

// Starts the Link with known phones and admits them one by one: message '0' with the id, the
// challenge in reply, message '7' with the proof, then one more frame, whose content is not looked
// at.
std::optional<Rig> linkRig(const std::string& support) {
  std::filesystem::create_directories(support);
  JS::Object devices;
  for (int i = 0; i < PHONES; ++i)
    devices.emplace_back("phone-" + std::to_string(i),
                         JS::Object{{"added", "2025-01-01T00:00:00.000Z"}, {"key", keyOf(i)},
                                    {"name", "Phone"}});
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // Link starts.
  std::ofstream(support + "/devices.json") << JS(std::move(devices)).text();
  int sv[2];
  if (!Spawn::socketPair(sv)) return std::nullopt;
  Spawn::Options o;
  o.open(0, "/dev/null", O_RDONLY).dup(sv[1], 3);
  // The number named here must be the descriptor that the socket was just duplicated to.
  o.setEnv("NODE_CHANNEL_FD", "3").setEnv("MAROVEK_SUPPORT_DIR", support);
  Rig r;
  r.pid = Spawn::start(MAROVEK_BINARY_DIR "/bin/MAROVEK Link", {}, o);
  ::close(sv[1]);
  r.core.fd = sv[0];
  // Waiting for the state line keeps the phones from connecting before the Link has spoken to the
  // core.
  if (r.pid < 0 || !r.core.lineWith("\"state\"")) return std::nullopt;
  for (int i = 0; i < PHONES; ++i) {
    Stream p{connectTo(47401, i), {}};
    if (p.fd < 0) return std::nullopt;
    sendAll(p.fd, frameOf(message('0', "{\"id\":\"phone-" + std::to_string(i) + "\"}")));
    auto ch = p.frame();
    auto v = ch ? JS::parse(std::string_view(*ch).substr(4)) : std::nullopt;
    if (!v) return std::nullopt;
    std::string h = proofOf(keyOf(i), jsStr((*v)["n"]));
    sendAll(p.fd, frameOf(message('7', "{\"h\":\"" + h + "\"}")));
    if (!p.frame()) return std::nullopt;
    r.phones.push_back(std::move(p));
  }
  // Admissions talk to the core: read until the last one's word.
  for (int i = 0; i < PHONES; ++i)
    if (!r.core.lineWith("\"phone\"")) return std::nullopt;
  // Other lines may still be queued from the core's side; upward passes over those without "cmd".
  return r;
}

// Listens before forking, so the phones' connections can queue even if the child has not reached
// its loop. These phones need no admission.
std::optional<Rig> relayRig() {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(RELAY_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0)
    return std::nullopt;
  int sv[2];
  if (!Spawn::socketPair(sv)) return std::nullopt;
  Rig r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::close(sv[0]);
    // Does not return, so the child never goes on into the benchmark code.
    relay(lfd, sv[1]);
  }
  ::close(lfd);
  ::close(sv[1]);
  r.core.fd = sv[0];
  for (int i = 0; i < PHONES; ++i) r.phones.push_back({connectTo(RELAY_PORT, i), {}});
  return r;
}

// Takes a copy because it sorts. The index is rounded down: of 8000 samples, 0.99 picks index 7919
// and 0.5 picks 3999. Without samples the result is 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

// Phone 0 to the core; microseconds per round.
std::vector<double> upward(Rig& r) {
  std::vector<double> out;
  const std::string f = frameOf(message(0x20, std::string(64, 'u')));
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = Clock::now();
    sendAll(r.phones[0].fd, f);
    // The next frame goes out only after this one has arrived, so rounds do not queue behind each
    // other. A silence of 5 s ends the block with fewer samples.
    if (!r.core.lineWith("\"cmd\"")) break;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

// The core to all 8 phones; microseconds until the last holds the frame.
std::vector<double> downward(Rig& r) {
  std::vector<double> out;
  const std::string line =
      JS(JS::Object{{"send", Base64::encode(message(0x40, std::string(256, 'd')))}}).text() + "\n";
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = Clock::now();
    sendAll(r.core.fd, line);
    bool ok = true;
    // Reading the phones in turn still times the slowest: a frame that came earlier waits in its
    // socket, and the loop ends once the last one is in.
    for (auto& p : r.phones) ok = ok && p.frame().has_value();
    if (!ok) break;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

void report(benchmark::State& state, const std::vector<double>& link,
            const std::vector<double>& bare) {
  const double l50 = percentile(link, 0.5), l99 = percentile(link, 0.99);
  const double r50 = percentile(bare, 0.5), r99 = percentile(bare, 0.99);
  state.counters["link_p50_us"] = l50;
  state.counters["link_p99_us"] = l99;
  state.counters["relay_p50_us"] = r50;
  state.counters["relay_p99_us"] = r99;
  // Each percentile is divided by the relay's own; 0 stands for no reference samples.
  state.counters["ratio_p50"] = r50 > 0 ? l50 / r50 : 0;
  state.counters["ratio_p99"] = r99 > 0 ? l99 / r99 : 0;
  state.counters["rounds"] = static_cast<double>(std::min(link.size(), bare.size()));
}

void BM_LinkLatency(benchmark::State& state, bool up) {
  std::string support = std::filesystem::temp_directory_path() /
                        ("link-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    auto link = linkRig(support);
    auto bare = relayRig();
    if (!link || !bare) {
      state.SkipWithError("could not set up the Link or the relay (is port 47401 free?)");
      break;
    }
    // Interleave the two in blocks so both see the same machine load.
    std::vector<double> l, b;
    // Samples are pooled over the blocks, and the percentiles are taken once from all of them.
    for (int block = 0; block < 4; ++block) {
      auto x = up ? upward(*link) : downward(*link);
      auto y = up ? upward(*bare) : downward(*bare);
      l.insert(l.end(), x.begin(), x.end());
      b.insert(b.end(), y.begin(), y.end());
    }
    report(state, l, b);
    stopRig(*link);
    stopRig(*bare);
  }
  std::error_code ec;
  std::filesystem::remove_all(support, ec);
}

// One iteration covers the set-up and all the rounds, so the benchmark's own time is not the
// latency; the counters carry that.
BENCHMARK_CAPTURE(BM_LinkLatency, phone_to_core, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkLatency, core_to_8_phones, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A network of its own (root), so the Link's fixed port is this run's.
void ownNetwork() {
  // Without the right to do this the bench stays in the present network, where the Link's port
  // must be free.
  if (::unshare(CLONE_NEWNET) != 0) return;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    // Loopback starts down in a new namespace, and no 127.x address could be reached until it is
    // up.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

}  // namespace
}  // namespace marovek

int main(int argc, char** argv) {
  // Has to come before any socket is opened or child started, since both belong to the namespace
  // current at that moment.
  marovek::ownNetwork();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

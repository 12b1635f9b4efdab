// tc_player: plays like an audio interface with turntables on it. A JACK client named by the
// first argument (e.g. "TC Box") with N audio outputs out_1…out_N (second argument, default
// 4); outputs 2k+1 and 2k+2 carry pair k's timecode: a quadrature carrier of 1 kHz × the
// pair's speed, sine on the left and cosine on the right, so the record turns backwards at a
// negative speed and stands at 0. An odd last output stays silent.
//
// stdin, one command a line:
//   speed <pair> <value>   set a pair's speed (all pairs start at 0)
//   quit                   end (so does the end of stdin)
// stdout: "ready <rate>" once the ports are live, "ok" after each speed command.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double AMPLITUDE = 0.5;

struct Pair {
  std::atomic<double> speed{0};
  double phase = 0;  // radians, only on the process thread
};

struct Player {
  jack_client_t* jc = nullptr;
  std::vector<jack_port_t*> outs;
  std::unique_ptr<Pair[]> pairs;
  int nPairs = 0;
  double rate = 48000;
};

int process(jack_nframes_t n, void* arg) {
  auto& p = *static_cast<Player*>(arg);
  std::vector<float*> buf(p.outs.size());
  for (size_t i = 0; i < p.outs.size(); ++i)
    buf[i] = static_cast<float*>(jack_port_get_buffer(p.outs[i], n));
  for (int k = 0; k < p.nPairs; ++k) {
    Pair& pr = p.pairs[k];
    const double step = 2 * M_PI * 1000 * pr.speed.load(std::memory_order_relaxed) / p.rate;
    for (jack_nframes_t i = 0; i < n; ++i) {
      buf[2 * k][i] = static_cast<float>(AMPLITUDE * std::sin(pr.phase));
      buf[2 * k + 1][i] = static_cast<float>(AMPLITUDE * std::cos(pr.phase));
      pr.phase = std::remainder(pr.phase + step, 2 * M_PI);
    }
  }
  if (p.outs.size() % 2)
    for (jack_nframes_t i = 0; i < n; ++i) buf.back()[i] = 0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tc_player <client name> [outputs]\n");
    return 2;
  }
  const int outputs = argc > 2 ? std::atoi(argv[2]) : 4;
  if (outputs < 1 || outputs > 64) {
    std::fprintf(stderr, "tc_player: outputs must be 1…64\n");
    return 2;
  }
  Player p;
  jack_status_t status{};
  // As a device's bridge does, it asks again for a while: a server still holding the client of
  // the same name that just ended (a device unplugged and plugged in again) refuses it until it
  // has let that one go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    p.jc = jack_client_open(
        argv[1], static_cast<jack_options_t>(JackUseExactName | JackNoStartServer), &status);
    if (p.jc || std::chrono::steady_clock::now() >= until) break;
    static bool said = false;
    if (!std::exchange(said, true))
      std::fprintf(stderr, "tc_player: the server refused (status 0x%x); asking again\n",
                   unsigned(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!p.jc) {
    std::fprintf(stderr, "tc_player: no JACK client (status 0x%x)\n", unsigned(status));
    return 1;
  }
  p.rate = jack_get_sample_rate(p.jc);
  p.nPairs = outputs / 2;
  p.pairs = std::make_unique<Pair[]>(static_cast<size_t>(p.nPairs > 0 ? p.nPairs : 1));
  for (int i = 0; i < outputs; ++i) {
    const std::string name = "out_" + std::to_string(i + 1);
    jack_port_t* port =
        jack_port_register(p.jc, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!port) {
      std::fprintf(stderr, "tc_player: port %s refused\n", name.c_str());
      return 1;
    }
    p.outs.push_back(port);
  }
  jack_set_process_callback(p.jc, process, &p);
  int refused = 0;
  while (jack_activate(p.jc) != 0 && ++refused < 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (refused == 50) {
    std::fprintf(stderr, "tc_player: not activated\n");
    return 1;
  }
  std::printf("ready %.0f\n", p.rate);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    int k = -1;
    double v = 0;
    if (cmd == "speed" && (in >> k >> v) && k >= 0 && k < p.nPairs && std::isfinite(v)) {
      p.pairs[k].speed.store(v);
      std::printf("ok\n");
    } else if (!cmd.empty()) {
      std::printf("? %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  jack_client_close(p.jc);
  return 0;
}

// GET /status through the whole request path (browser check, route table, status reply)
// against the same server answering a constant reply, both driven by wrk with 32
// connections, in alternating rounds. Reported: mean requests per second and worst p99
// latency of each, and their ratios. Every request builds its reply afresh (nothing cached).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "platform/Process.h"
#include "platform/ProcessSource.h"
#include "platform/Queue.h"
#include "platform/Spawn.h"
#include "tools/core/Core.h"
#include "tools/core/process/HttpServer.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

struct Load {
  double rps = 0;
  double p99ms = 0;
};

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

// Runs wrk against the port while this thread serves the main queue.
Load drive(int port, const std::string& seconds) {
  char tmpl[] = "/tmp/marovek-wrk-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  Spawn::Options o;
  o.open(1, tmpl, O_WRONLY | O_TRUNC).open(2, "/dev/null", O_WRONLY);
  pid_t pid = Spawn::start(
      "/usr/bin/wrk",
      {"-t", "4", "-c", "32", "-d", seconds, "--latency", "-H", "Host: 127.0.0.1:47403",
       "http://127.0.0.1:" + std::to_string(port) + "/status"},
      o);
  if (pid < 0) return {};
  bool done = false;
  auto exit = ProcessSource::make(pid, Queue::main(), [&](ExitStatus) { done = true; });
  exit->resume();
  Queue::runMainUntil([&] { return done; }, 120s);
  std::string out = Process::runTool("/bin/cat", {tmpl}).out;
  ::unlink(tmpl);
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    l.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    l.p99ms = toMs(std::stod(m[1]), m[2]);
  return l;
}

void BM_StatusUnderLoad(benchmark::State& state) {
  const char* seconds = std::getenv("MAROVEK_BENCH_SECONDS");
  std::string dur = std::string(seconds ? seconds : "3") + "s";
  auto core = Core::create("bench", false, false);
  std::weak_ptr<Core> weak = core;

  auto status = HttpServer::make();
  status->handle = [weak](HttpReq req, HttpReply reply) {
    auto self = weak.lock();
    if (!self) return reply(404, std::nullopt);
    if (Core::fromBrowser(req)) return reply(403, std::nullopt);
    self->route(req, std::move(reply));
  };
  status->start(0);

  // The reference: the same server and framing, a fixed small body, no routing.
  auto constant = HttpServer::make();
  const JS fixed = JS(JS::Object{{"ok", true}});
  constant->handle = [fixed](HttpReq, HttpReply reply) { reply(200, fixed); };
  constant->start(0);

  // Rounds alternate between the two, so that a busy spell of the machine weighs on both.
  const char* roundsVar = std::getenv("MAROVEK_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsVar ? std::atoi(roundsVar) : 3);
  Load s, c;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      Load cr = drive(constant->port(), dur), sr = drive(status->port(), dur);
      c.rps += cr.rps / rounds;
      s.rps += sr.rps / rounds;
      c.p99ms = std::max(c.p99ms, cr.p99ms);
      s.p99ms = std::max(s.p99ms, sr.p99ms);
    }
  }
  state.counters["status_rps"] = s.rps;
  state.counters["const_rps"] = c.rps;
  state.counters["rps_ratio"] = c.rps > 0 ? s.rps / c.rps : 0;
  state.counters["status_p99_ms"] = s.p99ms;
  state.counters["const_p99_ms"] = c.p99ms;
  state.counters["p99_ratio"] = c.p99ms > 0 ? s.p99ms / c.p99ms : 0;
}
BENCHMARK(BM_StatusUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

// One request's reply as the route makes it on the main queue: its text written straight from
// the state; against the same text through the value, and the constant reply's.
void BM_StatusReplyWritten(benchmark::State& state) {
  auto core = Core::create("bench", false, false);
  for (auto _ : state) benchmark::DoNotOptimize(core->statusText());
}
BENCHMARK(BM_StatusReplyWritten);

void BM_StatusReplyBuild(benchmark::State& state) {
  auto core = Core::create("bench", false, false);
  for (auto _ : state) benchmark::DoNotOptimize(core->statusJSON());
}
BENCHMARK(BM_StatusReplyBuild);

void BM_StatusReplyText(benchmark::State& state) {
  auto core = Core::create("bench", false, false);
  for (auto _ : state) benchmark::DoNotOptimize(core->statusJSON().text());
}
BENCHMARK(BM_StatusReplyText);

void BM_ConstantReplyText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(JS(JS::Object{{"ok", true}}).text());
}
BENCHMARK(BM_ConstantReplyText);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();

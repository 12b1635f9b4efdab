/*
 * Runs the media operations in one of two ways: a single request from the arguments, printed as
 * one line, or a stream of requests over a channel. In channel mode messages go to the service,
 * whose replies pass through writable() before they are sent; the process then serves its main
 * queue until the channel ends or a signal stops it. Test mode uses the same writable() step and
 * then sorts the members, so its output has a stable order.
 */
#include "tools/media/MediaProgram.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/Queue.h"
#include "shared/Channel.h"
#include "tools/media/MediaRequests.h"
#include "tools/media/MediaService.h"

namespace marovek {

namespace {

bool knownOp(const std::string& op) { return op == "tags" || op == "waveform" || op == "detect"; }

constexpr const char* UNWRITABLE = "результат не записывается в JSON";

bool finite(const JS& v) {
  if (auto n = v.number()) return std::isfinite(*n);
  if (auto* a = v.array()) return std::all_of(a->begin(), a->end(), finite);
  if (auto* o = v.object())
    return std::all_of(o->begin(), o->end(), [](const JS::Pair& p) { return finite(p.second); });
  return true;
}

void printLine(std::FILE* out, const JS& value) {
  std::string line = value.text();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

// Tries the mildest repair first. An id that is not finite becomes null, and if that was the only
// trouble the rest is kept. Otherwise only the id survives beside the error: {"id": 7, "x": NaN}
// becomes {"id": 7, "e": UNWRITABLE}. A reply that is no object has no id to keep and gives the
// error alone.
JS MediaProgram::writable(JS reply) {
  if (finite(reply)) return reply;
  JS::Object fixed;
  if (const JS::Object* o = reply.object())
    for (const auto& [k, v] : *o) fixed.emplace_back(k, k == "id" && !finite(v) ? JS() : v);
  if (finite(JS(fixed)) && !fixed.empty()) return JS(std::move(fixed));
  JS::Object error;
  for (const auto& [k, v] : fixed)
    if (k == "id") error.emplace_back(k, v);
  error.emplace_back("e", UNWRITABLE);
  return JS(std::move(error));
}

std::optional<double> MediaProgram::number(const std::string& text) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  auto first = static_cast<unsigned char>(text[0]);
  // strtod_l would skip leading white space, so it is refused here; the check of `end` below
  // refuses anything trailing, as in "12x".
  if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return std::nullopt;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

JS MediaProgram::sorted(const JS& value) {
  if (auto* a = value.array()) {
    JS::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted(e));
    return JS(std::move(out));
  }
  if (auto* o = value.object()) {
    JS::Object out;
    out.reserve(o->size());
    for (const auto& [k, v] : *o) out.emplace_back(k, sorted(v));
    // Stable, so members sharing a name keep their relative order; arrays are never reordered,
    // only their elements' members.
    std::stable_sort(out.begin(), out.end(),
                     [](const JS::Pair& a, const JS::Pair& b) { return a.first < b.first; });
    return JS(std::move(out));
  }
  return value;
}

std::optional<int> MediaProgram::testMode(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() < 3 || !knownOp(args[1])) return std::nullopt;
  JS::Object request{{"file", args[2]}};
  // A number that does not parse is passed on as 0 instead of failing the run.
  if (args.size() > 3) request.emplace_back("sec", number(args[3]).value_or(0));
  if (args.size() > 4) request.emplace_back("focus", args[4]);
  printLine(out, sorted(writable(MediaService::answer(MediaRequests::run, {}, args[1],
                                                      JS(std::move(request))))));
  return 0;
}

int MediaProgram::channelMode(std::FILE* out) {
  int fd = Channel::envFd();
  if (fd < 0) {
    std::fprintf(out, "%s\n", USAGE);
    std::fflush(out);
    return 2;
  }
  // A number that names no open descriptor is a channel that has failed.
  if (::fcntl(fd, F_GETFD) < 0) {
    // _exit does not flush stdio buffers, so they are written out first.
    std::fflush(nullptr);
    _exit(0);
  }
  // Both live for the rest of the process, which ends by _exit or a signal.
  auto* channel = new Channel(fd);
  auto* service =
      new MediaService([channel](JS reply) { channel->send(writable(std::move(reply))); }, {});
  channel->onMessage = [service](const JS& msg) {
    const JS* id = msg["id"];
    const JS* op = msg["op"];
    // Without an id and an op in text form the message is ignored and gets no reply.
    if (!msg.object() || !id || !op || !op->string()) return;
    service->submit(*id, *op->string(), msg);
  };
  channel->onEnd = [] {
    std::fflush(nullptr);
    _exit(0);
  };
  // Started only once both handlers are set, so no message or end can arrive without one.
  channel->start(Queue::main());
  ::signal(SIGTERM, SIG_DFL);
  // A signal mask is inherited through exec, so a SIGTERM blocked by the parent would stay pending
  // here without this.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  Queue::runMain();
}

}  // namespace marovek

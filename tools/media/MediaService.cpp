/*
 * Sorts media requests by where they could get stuck and replies through send_. submit first
 * checks the request on the caller's thread; a tag read then runs wholly in lane_, while other
 * operations only have their file looked at there and go on to work_ for the run itself. Work in
 * the lane replies only after claim.take() succeeds, so it stays silent once the claim is lost.
 */
#include "tools/media/MediaService.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "platform/Queue.h"
#include "tools/media/MediaError.h"
#include "tools/media/MediaRequests.h"
#include "tools/media/PcmDecoder.h"

namespace marovek {

namespace {

JS failure(const JS& id, const std::string& text) {
  return JS(JS::Object{{"id", id}, {"e", text}});
}

}  // namespace

// The pool is sized once, from the settings in force here; a later change of maxParallel does not
// resize it. With 2 processors and maxParallel 4 it gets max(2, 5) = 5 threads.
MediaService::MediaService(Send send, Options options)
    : send_(std::move(send)),
      run_(options.run ? std::move(options.run) : Run(MediaRequests::run)),
      lane_(CallLane::Options{}),
      work_(Queue::concurrent("media",
                              std::max(options.processors > 0 ? options.processors : processors(),
                                       std::max(converterSettings().maxParallel, 1) + 1))) {}

JS MediaService::answer(const Run& run, JS::Object base, const std::string& op, const JS& request) {
  try {
    // When run throws, nothing has been appended yet, so base gains either "r" or "e", not both.
    base.emplace_back("r", run(op, request));
  } catch (const std::exception& e) {
    base.emplace_back("e", e.what());
  }
  return JS(std::move(base));
}

int MediaService::processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

void MediaService::submit(const JS& id, const std::string& op, const JS& request) {
  std::string file;
  try {
    file = MediaRequests::file(op, request);
  } catch (const std::exception& e) {
    send_(failure(id, e.what()));
    return;
  }
  // A mount that hangs holds back only the requests for its own files.
  const CallLane::Mount mount = CallLane::mountOf(file);
  if (op == "tags") {
    lane_.submit(
        [send = send_, run = run_, id, op, request](CallLane::Claim& claim) {
          JS reply = answer(run, {{"id", id}}, op, request);
          if (claim.take()) send(std::move(reply));
        },
        [send = send_, id] {
          send(JS(JS::Object{{"id", id}, {"r", MediaRequests::tagsJSON(Tags{})}}));
        },
        decodeTimeout(), mount);
    return;
  }
  // A decode: a FIFO or a device is refused before the request waits for a thread.
  lane_.submit(
      [send = send_, run = run_, work = work_, id, op, request, file](CallLane::Claim& claim) {
        std::optional<std::string> refused;
        try {
          refuseUnreadable(file);
        } catch (const MediaError& e) {
          refused = e.description();
        }
        if (!claim.take()) return;
        if (refused) {
          send(failure(id, *refused));
          return;
        }
        // The decode leaves the lane here and waits for a pool thread; the lane's deadline covered
        // just the look at the file.
        work->async([send, run, id, op, request] { send(answer(run, {{"id", id}}, op, request)); });
      },
      [send = send_, id] { send(failure(id, DECODE_TIMED_OUT)); }, decodeTimeout(), mount);
}

}  // namespace marovek

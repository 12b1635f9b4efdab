#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/JS.h"
#include "tools/media/CallLane.h"

namespace marovek {

class Queue;

// Serves the media requests of the channel so that work that is stuck never holds up the next
// request. Checks that touch no file are answered on the caller's queue; tag reads, and the
// look at a file that refuses a FIFO or a device, run on a lane of their own and are answered
// by the decode time-out whatever the file does (a tag read with what a file that cannot be
// read gives, the look with the time-out's failure). Decodes run on the work queue, which has a
// thread for each processor and always one more than the decodes that may run at once: each
// decode may hold its thread up to the time-out, a stuck one too, and the next still finds one.
class MediaService {
 public:
  using Send = std::function<void(JS reply)>;
  using Run = std::function<JS(const std::string& op, const JS& request)>;
  struct Options {
    // The processors the requests may use; 0: those this process may run on.
    int processors = 0;
    // Performs one request; none: the media operations.
    Run run;
  };

  // `send` gets every reply, on any thread.
  MediaService(Send send, Options options);

  // One request line's id, op and whole object.
  void submit(const JS& id, const std::string& op, const JS& request);
  // Tag reads and looks left behind at their deadline that have not ended yet.
  int abandoned() const { return lane_.abandoned(); }

  // `base` with "r" and the result of run, or "e" and the text of its failure.
  static JS answer(const Run& run, JS::Object base, const std::string& op, const JS& request);
  // The processors this process may run on.
  static int processors();

 private:
  Send send_;
  Run run_;
  CallLane lane_;
  std::shared_ptr<Queue> work_;
};

}  // namespace marovek

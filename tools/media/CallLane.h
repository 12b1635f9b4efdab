#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace marovek {

// Calls that are quick unless something under them blocks for good (a read on a mount that
// hangs). Each runs on a thread of its own, at most `limit` at once and at most `perMount` at
// once on one file system, later ones waiting in turn. Every call has a deadline, counted from
// its submission: one still waiting or running then is answered by its `late` instead and left
// behind. Left behind, a running call no longer counts against the limits but against its
// mount and against `maxAbandoned`. While its mount has calls left behind, a call for it is not
// started: it gets its `late` at once, without a thread, so a mount that hangs holds at most
// `perMount` threads and calls for other mounts run as before. While `maxAbandoned` are left
// behind in all, no call is started at all. So the calls hold at most `limit` + `maxAbandoned`
// threads, whatever they block on.
//
//   lane.submit([](CallLane::Claim& c) { auto r = read(); if (c.take()) send(r); },
//               [] { send(nothing); }, 30s, CallLane::mountOf(path));
class CallLane {
 public:
  struct Options {
    int limit = 64;
    int maxAbandoned = 64;
    int perMount = 16;
  };
  // Taken once, by the call or by its late: whoever takes it answers.
  class Claim {
   public:
    bool take() { return !taken_.exchange(true); }

   private:
    std::atomic<bool> taken_{false};
  };
  using Call = std::function<void(Claim&)>;
  // A file system, as mountOf names it; calls that name none share NO_MOUNT.
  using Mount = long long;
  static constexpr Mount NO_MOUNT = -1;

  // The mount `path` is really on: its folders and its file followed through symbolic links
  // (a music folder linked to a share, or a track linked one by one), and the mount found from
  // the names so followed and the mount table. A name's look-up that does not answer within a
  // moment (a share that hangs) charges the path to the mount it is stuck on, and that mount,
  // as one whose calls are held back in any lane, is not looked into meanwhile; so this never
  // blocks for long. A name that cannot be looked up (missing, unreadable) is taken as named
  // where it was reached, a loop of links as the path is written.
  static Mount mountOf(const std::string& path);

  explicit CallLane(Options options);
  // Calls still waiting are dropped; those running end on their own.
  ~CallLane();
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // `late` runs on the lane's own thread, or on the caller's when it runs at once.
  void submit(Call call, std::function<void()> late, std::chrono::steady_clock::duration deadline,
              Mount mount = NO_MOUNT);
  // Calls left running past their deadline that have not ended yet, in all or on `mount`.
  int abandoned() const;
  int abandoned(Mount mount) const;

  // Runs `call` on the lane and waits for its result: nothing when it is late (at its deadline,
  // or at once while its mount or the lane holds calls left behind). What it throws is thrown
  // here.
  template <class T>
  std::optional<T> await(std::function<T()> call, std::chrono::steady_clock::duration deadline,
                         Mount mount = NO_MOUNT) {
    auto result = std::make_shared<std::promise<std::optional<T>>>();
    auto done = result->get_future();
    submit(
        [call = std::move(call), result](Claim& claim) {
          try {
            std::optional<T> value(call());
            if (claim.take()) result->set_value(std::move(value));
          } catch (...) {
            if (claim.take()) result->set_exception(std::current_exception());
          }
        },
        [result] { result->set_value(std::nullopt); }, deadline, mount);
    return done.get();
  }

  // Shared with the calls' threads, which may outlive the lane.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace marovek

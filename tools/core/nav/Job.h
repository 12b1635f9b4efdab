#pragma once
// Jobs of the navigator: C++20 coroutines that start at once, run on the main queue and
// suspend only in awaiters that resume them on the main queue (a watcher reply, a timeout).
// A job owns its frame; it is freed when the body returns.
//
//   Job work(Lib& lib) { auto r = co_await lib.ask("rows c", "rows"); ... }
#include <coroutine>
#include <exception>

namespace marovek {

struct Job {
  struct promise_type {
    Job get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace marovek

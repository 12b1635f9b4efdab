#pragma once
// A navigation step that another job awaits: a lazy C++20 coroutine that starts when awaited
// and hands control back to its awaiter when it ends. Like Job, it suspends only in awaiters
// that resume it on the main queue.
//
//   Task<bool> reach(Lib& lib) { co_await lib.sleep(60); co_return true; }
//   Job drive(Lib& lib) { if (co_await reach(lib)) ...; }
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace marovek {

namespace detail {

struct TaskBase {
  std::coroutine_handle<> next;
  struct Final {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto n = h.promise().next;
      return n ? n : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

// What a finished task hands its awaiter: the returned value, or nothing for Task<void>.
template <class T>
struct TaskResult {
  std::optional<T> value;
  void return_value(T v) { value = std::move(v); }
  T take() { return std::move(*value); }
};

template <>
struct TaskResult<void> {
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskBase, detail::TaskResult<T> {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().next = awaiter;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace marovek

// What the app's stores of the core's state share: published properties that views watch, GETs
// whose replies are dropped once the store is gone, and POSTs whose answer says whether the
// core kept the change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/app/HttpClient.h"
#include "tools/app/SaveReply.h"

namespace marovek::app {

// Watchers of published properties; several views watch one store.
class Observers {
 public:
  using Fn = std::function<void(std::string_view property)>;
  int add(Fn fn) {
    fns_.emplace(++next_, std::move(fn));
    return next_;
  }
  void remove(int id) { fns_.erase(id); }
  void notify(std::string_view property) const {
    // A watcher may add or remove watchers while it runs.
    auto copy = fns_;
    for (const auto& [id, fn] : copy)
      if (fns_.count(id)) fn(property);
  }

 private:
  std::map<int, Fn> fns_;
  int next_ = 0;
};

class CoreStore {
 public:
  static constexpr double POST_TIMEOUT = 60;
  // The GETs set no time-out of their own: a plain fetch's default.
  static constexpr double GET_TIMEOUT = 60;

  CoreStore(const CoreStore&) = delete;
  CoreStore& operator=(const CoreStore&) = delete;

  // Published properties; `observers` hear every assignment by name.
  Observers observers;

 protected:
  explicit CoreStore(HttpClient client) : client_(client) {}
  ~CoreStore() { *alive_ = false; }

  // GETs `path` and hands `use` the reply as `decode` reads it: nothing when the request
  // failed or the body did not decode. Not called once the store is gone.
  template <class Decode, class Use>
  void fetch(const std::string& path, Decode decode, Use use) {
    std::weak_ptr<bool> alive = alive_;
    client_.get(path, GET_TIMEOUT,
                [alive, decode, use = std::move(use)](std::optional<HttpReply> r) mutable {
                  if (!alive.lock()) return;
                  use(r ? decode(r->body) : decltype(decode(r->body)){});
                });
  }

  // The request itself is not tied to the store's life: the stop sent as a page or sheet goes
  // away must still leave. `done` hears whether the core kept the change, while the store lives.
  void post(const std::string& path, std::string body = {}, Saved done = {}) const {
    std::weak_ptr<bool> alive = alive_;
    client_.post(path, std::move(body), POST_TIMEOUT,
                 [alive, done = std::move(done)](std::optional<HttpReply> r) {
                   if (done && alive.lock()) done(saveFailure(r));
                 });
  }

 private:
  HttpClient client_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace marovek::app

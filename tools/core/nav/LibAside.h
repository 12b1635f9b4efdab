#pragma once
// The queue the navigator reads on off the main queue (master.sqlite's passes, the lists of
// Serato's files), with the database connection used only there.
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/Queue.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

struct Lib::Aside {
  std::shared_ptr<Queue> q = Queue::serial("library reads");
  std::shared_ptr<SeratoDB> db;
  // Frees here what the main queue no longer needs: freeing a list of 50,000 tracks takes
  // milliseconds.
  template <class T>
  void release(T&& what) {
    q->async(
        [p = std::make_shared<std::decay_t<T>>(std::forward<T>(what))]() mutable { p.reset(); });
  }
};

}  // namespace marovek

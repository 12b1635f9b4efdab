#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marovek {

// Whom one message of a long list is for.
struct BulkTo {
  bool all = true;               // every phone but `ids` (and every output that is not paced)
  std::vector<std::string> ids;  // when not `all`: only these phones

  // The message is for the phone with this id.
  bool reaches(const std::string& id) const {
    return all != (std::find(ids.begin(), ids.end(), id) != ids.end());
  }
  // The same, with that phone left out of `ids`: for an output that does not carry it.
  BulkTo without(const std::string& id) const {
    BulkTo to{all, ids};
    std::erase(to.ids, id);
    return to;
  }
};

// Where each phone (each Wi-Fi phone, and the cable) is in one stream of long-list messages (a
// list's rows, then what follows them), so that each phone takes the stream at its own pace: one
// that stops reading holds back only itself, and at most its share of the stream waits for it.
// Phones at the same place share each message. The front of the stream (the first message not
// yet sent to anyone) also goes to the outputs that do not say what they took. Main queue only.
class PacedLanes {
 public:
  // A phone gets more of the stream while less than WINDOW of it is in flight to it. A phone
  // at the same place as one that gets the next message shares it while less than SHARED is in
  // flight to it: phones reading alike stay together, and one that stops is left behind.
  static constexpr size_t WINDOW = 1u << 20;
  static constexpr size_t SHARED = 2 * WINDOW;
  // The cable's lane: no Wi-Fi phone has an empty device id.
  static inline const std::string CABLE;

  // A paced phone, the bytes of the stream sent to it that it has not taken yet, and how much
  // may be in flight to it for it to get more and to share a message with another.
  struct Phone {
    std::string id;
    size_t inFlight = 0;
    size_t window = WINDOW;
    size_t shared = SHARED;
  };

  // The next message to send: its place in the stream, and whom it goes to.
  struct Step {
    size_t at = 0;
    BulkTo to;
  };

  // The phones' next message, given the paced phones now, in a stream of `end` messages; none
  // when no phone may take more now, or every one has the whole stream. A phone met for the
  // first time starts at the front, as a phone that comes while a list is on its way gets its
  // rest; a phone no longer there is forgotten.
  std::optional<Step> next(const std::vector<Phone>& phones, size_t end);
  // The step went out: its phones, and the front when it was at the front, go on past it.
  void sent(const Step& step);
  // Every phone and the front have the whole stream of `end` messages.
  bool done(size_t end) const;

 private:
  std::map<std::string, size_t> at_;  // the next place of each phone
  size_t front_ = 0;
};

}  // namespace marovek

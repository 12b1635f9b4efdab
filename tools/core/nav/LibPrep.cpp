// The Prepare panel as Serato reports it, adding the cursor's track to Prepare, and the
// phone's search text typed into Serato's search field.
#include <chrono>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/host/Mapping.h"
#include "tools/core/nav/Lib.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

constexpr int STATUS_NOTE = 0x90 | (Mapping::GLOBAL_CHANNEL - 1);
constexpr size_t SEARCH_MAX = 80;

}  // namespace

// Closing the panel while it holds the focus leaves `focus` empty, meaning unknown, though the
// phone is told "t"; prep() then probes before it sends a note.
void Lib::prepareTab(bool shown) {
  const bool was = prepOpen;
  prepOpen = shown;
  if (!shown && focus == "p") {
    focus.clear();
    send(JS(JS::Object{{"k", "focus"}, {"f", "t"}}));
  }
  // Only the change from closed to open moves the focus: a repeated report of an open panel must
  // not pull it back from the tracks.
  if (shown && !was) {
    const JS p("p");
    setFocus(&p);
  }
  if (shown != was) log(std::string("LIBRARY: панель Prepare ") + (shown ? "открыта" : "закрыта"));
  send(JS(JS::Object{{"k", "prepopen"}, {"o", shown ? 1 : 0}}));
}

Task<void> Lib::prep() {
  probeUntil = nowMs() + 3000;
  // dbSync skips a version it has already taken, so forgetting it forces a fresh read of the
  // cursor and Prepare list.
  sdbVer.reset();
  dbTick();
  co_await sleep(30);
  // With the database followed, any known focus will do; otherwise, unless the watcher sees it,
  // one older than 3 seconds is probed again.
  const bool usable = dbNav() ? !focus.empty()
                              : watchSeesFocus() || (!focus.empty() && monoMs() - focusMono <= 3000);
  if (!usable) {
    auto probe = probeFocus();
    co_await probe;
  }
  if (focus == "t" || focus == "p") {
    const int n = Mapping::G::prepare;
    // A note-on with velocity 127 presses, and one with velocity 0 releases.
    bridge(JS::Array{JS(JS::Array{JS(STATUS_NOTE), JS(n), JS(127)}), JS(JS::Array{JS(STATUS_NOTE), JS(n), JS(0)})},
           0, 0);
    log(std::string("LIBRARY: PREP (фокус ") + (focus == "t" ? "на треках" : "на Prepare") + ")");
    co_return;
  }
  log(std::string("LIBRARY: PREP не отправлен — фокус ") + (focus == "c" ? "на крейтах" : "не узнал"));
  send(JS(JS::Object{{"k", "prepblocked"}}));
}

std::string Lib::searchText(std::string_view raw) {
  // The text becomes key events: line breaks and every other control character (C0, DEL, C1)
  // would be keys of their own, so each is typed as a space.
  const std::string valid = Utf::fromUtf8(raw);
  std::string out;
  size_t chars = 0;
  // The limit counts characters, not bytes: 80 four-byte characters give 320 bytes.
  for (size_t i = 0; i < valid.size() && chars < SEARCH_MAX; ++chars) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const bool c0 = b < 0x20 || b == 0x7F;
    // C1 controls are C2 80 to C2 9F in UTF-8: C2 85 becomes one space, while C2 A0, the no-break
    // space, is kept.
    const bool c1 = b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (c0 || c1)
      out += ' ';
    else
      out.append(valid, i, len);
    i += len;
  }
  return out;
}

void Lib::search(std::string text) {
  // Each new text cancels the one still waiting, so only the last is typed, after 350 ms of quiet.
  if (searchT) searchT->cancel();
  std::weak_ptr<Lib> weak = weak_from_this();
  searchT = WorkItem::make([weak, text = std::move(text)] {
    auto self = weak.lock();
    if (!self) return;
    const std::string typed = searchText(text);
    // Blank text leaves the search only when one is on, which applyList also records from Serato's
    // own query.
    if (!Utf::trimSpaces(typed).empty()) {
      self->keys("find " + typed);
      self->searchOn = true;
      self->log("LIBRARY: поиск «" + typed + "»");
    } else if (self->searchOn) {
      self->searchOn = false;
      self->keys("endfind");
      self->log("LIBRARY: поиск — выход");
    }
  });
  Queue::main().asyncAfter(std::chrono::milliseconds(350), searchT);
}

}  // namespace marovek

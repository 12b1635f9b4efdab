// Click navigation: the watcher reads the rows of one area of Serato's window, the target is
// clicked when it shows, otherwise the list is scrolled towards it (wheel rate and pointer
// warp learnt and kept in library-scroll.json).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tools/core/Core.h"
#include "tools/core/library/Files.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

namespace {

// Bounds the scrolls of one clickTo call, so a target that never shows can't keep the loop going.
constexpr int MAX_SCROLLS = 6;

// A missing, non-numeric or non-finite cell gives 0, so the click coordinates built from it are
// finite.
double numAt(const JS::Array& row, size_t i) {
  if (i >= row.size()) return 0;
  auto d = row[i].number();
  return d && std::isfinite(*d) ? *d : 0;
}

std::string textOf(const JS::Array& row) {
  if (row.empty()) return "";
  if (auto s = row[0].string()) return *s;
  return row[0].text();
}

// The rows on screen are neighbours in the list: a row placed further from the others' median
// than the screen holds rows was misread ("33" for 330), and would make the screen seem to
// span the target.
void dropMisreads(std::vector<int64_t>& placed, size_t shown) {
  // With one or two rows the median can't tell which of them was misread, so nothing is dropped.
  if (placed.size() < 3) return;
  std::vector<int64_t> sorted = placed;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  // nth_element reorders what it works on, hence the copy; `middle` then points at the median
  // without a full sort.
  std::nth_element(sorted.begin(), middle, sorted.end());
  const int64_t mid = *middle;
  const auto span = static_cast<int64_t>(shown);
  // With 20 rows shown and a median of 325, places 306 to 344 stay, while a misread 33 is 292 away
  // and goes.
  std::erase_if(placed, [&](int64_t i) { return i - mid >= span || mid - i >= span; });
}

}  // namespace

// Text that doesn't parse to an object gives the defaults, and each field falls back on its own. A
// stored rate of 0.2 becomes 0.5, 9 becomes 6, and -1 becomes 1.
Lib::Scroll Lib::readScroll(std::string_view text) {
  Scroll s;
  auto doc = JS::parse(text);
  if (!doc || !doc->object()) return s;
  if (const JS* r = (*doc)["rate"]; r && r->number()) {
    const double v = *r->number();
    // An edited file: keep the amount of a scroll defined.
    s.rate = !std::isfinite(v) || v <= 0 ? 1.0 : std::clamp(v, 0.5, 6.0);
  }
  if (const JS* w = (*doc)["warp"]; w && w->boolean()) s.warp = *w->boolean();
  return s;
}

void Lib::saveScroll() const {
  if (!scroll) return;
  JS doc(JS::Object{{"rate", scroll->rate}, {"warp", scroll->warp}});
  saveFile(SCROLL_FILE(), doc.text());
}

// The result is true after a click and also when a newer chase took over, so true alone doesn't
// prove that this target was clicked. False means that the search gave up.
Task<bool> Lib::clickTo(std::string area, std::string label, RowMatch match, int targetIdx,
                        std::optional<std::string> expect) {
  // Taking a new number ends an older chase: it compares its own number after each reading of the
  // rows and after the alignment, and leaves without clicking.
  const int my = ++chaseId;
  if (!scroll) {
    auto text = Library::readFile(SCROLL_FILE());
    scroll = text ? readScroll(*text) : Scroll{};
  }
  const bool crates = area == "c";
  int scrolls = 0;
  std::optional<int64_t> lastAmount;
  int64_t lastLo = 0;
  int64_t target = targetIdx;
  auto notFound = [this, &label] { log("LIBRARY: " + label + " — на экране не нашёл"); };

  for (;;) {
    auto look = ask("rows " + area, "rows", 1500);
    auto reply = co_await look;
    if (chaseId != my) co_return true;
    JS::Array rows;
    if (reply)
      if (const JS* r = (*reply)["rows"]; r && r->array()) rows = *r->array();

    std::optional<size_t> hit;
    std::vector<int64_t> placed;
    bool aligned = false;
    if (crates) {
      double selY = 0;
      if (!rows.empty() && rows[0].array()) selY = numAt(*rows[0].array(), 2);
      auto a = co_await alignWait(rows, selY);
      if (chaseId != my) co_return true;
      if (a) {
        aligned = true;
        int64_t t = target;
        if (expect) {
          t = -1;
          // The crate is looked up by id in the list the alignment returned, because an expansion
          // adopted there shifts positions and targetIdx may belong to the list before it.
          const auto& vis = *a->vis;
          for (size_t i = 0; i < vis.size(); ++i)
            if (vis[i].id == *expect) t = static_cast<int64_t>(i);
        }
        for (size_t j = 0; j < rows.size() && j < a->a.at.size(); ++j)
          if (a->a.at[j] == t) {
            hit = j;
            break;
          }
        // The placed rows are numbered in the aligned list, so the target is switched to the same
        // numbering before the scroll distance is worked out.
        if (!hit) {
          placed = a->a.at;
          target = t;
        }
      }
    }
    if (!aligned) {
      // One match per row: whether it is the target and, for the scroll, where it stands.
      placed.reserve(rows.size());
      // The loop stops at the hit and leaves `placed` incomplete, which is harmless because only
      // the scroll step reads it.
      for (size_t j = 0; j < rows.size() && !hit; ++j) {
        const JS::Array* row = rows[j].array();
        static const JS::Array none;
        const JS::Array& r = row ? *row : none;
        std::optional<int> fourth;
        if (r.size() >= 4) fourth = int32Of(&r[3]);
        const RowHit m = match(textOf(r), fourth);
        if (m.target) hit = j;
        placed.push_back(m.index);
      }
    }

    if (hit) {
      static const JS::Array none;
      const JS::Array& r = rows[*hit].array() ? *rows[*hit].array() : none;
      const double x = numAt(r, 1), y = numAt(r, 2);
      // A crate is clicked 40 to the right of its text's x but never left of 150: x 60 gives 150,
      // x 130 gives 170. A track is clicked 6 past its x.
      const double cx = crates ? std::max(150.0, x + 40) : x + 6;
      auto click = ask("click " + JS(cx).text() + " " + JS(y).text(), "clicked", 800);
      (void)co_await click;
      log("LIBRARY: " + label + " — клик" + (scrolls > 0 ? " (прокруток: " + std::to_string(scrolls) + ")" : ""));
      if (crates && db && expect) {
        const std::string want = *expect, text = textOf(r);
        // This late check only logs a click that left another crate open; clickTo has already
        // returned true by then.
        later(400, [label, want, text, cx, x](Lib& l) {
          if (l.crate && l.crate->id == want) return;
          l.log("LIBRARY: " + label + " — клик не выбрал (в Serato «" + (l.crate ? l.crate->name : "?") + "»; x " +
                JS(cx).text() + ", текст «" + text + "» с x " + JS(x).text() + ")");
        });
      }
      co_return true;
    }

    // Rows without a place carry a negative index and must go before the median is taken, or they
    // would drag it down.
    placed.erase(std::remove_if(placed.begin(), placed.end(), [](int64_t i) { return i < 0; }), placed.end());
    dropMisreads(placed, rows.size());
    if (placed.empty() || target < 0) {
      notFound();
      co_return false;
    }
    const auto [loIt, hiIt] = std::minmax_element(placed.begin(), placed.end());
    const int64_t lo = *loIt, hi = *hiIt;
    // The effect of the previous scroll is measured here: 5 wheel steps that moved the top row
    // from 10 to 25 give a rate of 3 rows a step. A list that didn't move leaves the rate alone
    // and turns the pointer warp on.
    if (lastAmount && *lastAmount != 0) {
      const int64_t moved = lo - lastLo;
      if (moved != 0) {
        scroll->rate = std::clamp(std::fabs(static_cast<double>(moved)) / std::fabs(static_cast<double>(*lastAmount)),
                                  0.5, 6.0);
      } else if (!scroll->warp) {
        scroll->warp = true;
        log("LIBRARY: колесо без указателя не проходит — с указателем");
      }
      saveScroll();
    }
    // The target lies within the rows on screen, yet none matched it, so scrolling further can't
    // help.
    if (lo <= target && target <= hi) {
      notFound();
      co_return false;
    }
    const double center = std::round(static_cast<double>(lo + hi) / 2);
    // The aim is to bring the target to the middle. Rows 100 to 120, target 170 and rate 3 give
    // (170 - 110) / 3 = 20, sent as -20, since negative amounts go down the list.
    const double n = std::round((static_cast<double>(target) - center) / scroll->rate);
    // A distance that rounds to no step still scrolls by one towards the target, otherwise the
    // next pass would see the same rows.
    const int64_t amount = n != 0 ? static_cast<int64_t>(-n) : target > hi ? -1 : 1;
    auto wheel = ask(std::string(scroll->warp ? "scrollw " : "scroll ") + area + " " + std::to_string(amount),
                     "scrolled", 800);
    (void)co_await wheel;
    co_await sleep(180);
    if (scrolls == MAX_SCROLLS - 1) {
      notFound();
      co_return false;
    }
    lastAmount = amount;
    lastLo = lo;
    ++scrolls;
  }
}

}  // namespace marovek

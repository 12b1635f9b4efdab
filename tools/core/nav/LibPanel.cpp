// The navigator's model of Serato's library panel: favourites, special rows and crates, which of
// them show under the expanded crates, and where the cursor is.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/library/Crates.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/LibAside.h"

namespace marovek {

namespace {

// A preference counts only as a run of decimal digits, as Serato writes its numbers.
std::optional<std::string> digits(std::string_view key) {
  auto v = Library::pref(key);
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return v;
}

std::string idsOf(const std::vector<PanelItem>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.id;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Lib::specialId(long at) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "@" + std::to_string(…).
  std::string out = "@";
  out += std::to_string(at);
  return out;
}

int Lib::specialAt(std::string_view name) {
  const auto pos = std::find(Library::SPECIAL_ROWS.begin(), Library::SPECIAL_ROWS.end(), name);
  return pos == Library::SPECIAL_ROWS.end() ? -1
                                            : static_cast<int>(pos - Library::SPECIAL_ROWS.begin());
}

void Lib::sendCratesLater() {
  if (open.empty()) return;
  std::weak_ptr<Lib> weak = weak_from_this();
  Queue::main().async([weak] {
    if (auto self = weak.lock()) self->sendCrates();
  });
}

const std::vector<PanelItem>& Lib::libList() {
  const double now = nowMs();
  if (db) {
    if (now - spAt > 5000) {
      spAt = now;
      refreshSpecials();
    }
    return dbList;
  }
  if (list && now - listAt <= 5000) return *list;
  if (!list || syncInline) {
    takeCrates(Library::crates());
    return *list;
  }
  // Listing and ordering 2,000 crate files takes tens of milliseconds: done off the main queue,
  // while the panel read before serves.
  listAt = now;
  std::weak_ptr<Lib> weak = weak_from_this();
  reads()->q->async([weak, asked = now] {
    Queue::main().async([weak, asked, files = Library::crates()]() mutable {
      // Not when the files were read again meanwhile, or the database gives the panel now.
      auto self = weak.lock();
      if (self && !self->db && self->list && self->listAt == asked)
        self->takeCrates(std::move(files));
    });
  });
  return *list;
}

void Lib::takeCrates(std::vector<Library::FileCrate> files) {
  std::vector<PanelItem> rows;
  rows.reserve(files.size());
  for (auto& c : files)
    rows.push_back(PanelItem{std::move(c.id), std::move(c.name), c.depth, c.smart, false,
                             std::nullopt, false});
  listAt = nowMs();
  const bool had = list.has_value();
  // The same panel keeps the lists made from it.
  if (had && *list == rows) {
    refreshSpecials();
    return;
  }
  const std::optional<std::string> oldSig = had ? std::optional(idsOf(*list)) : std::nullopt;
  list = std::move(rows);
  panelChanged();
  if (!refreshSpecials() && oldSig && *oldSig != idsOf(*list)) sendCratesLater();
}

bool Lib::refreshSpecials() {
  std::vector<std::string> rows{"All"};
  if (digits("library_itunes_import") != "0") rows.emplace_back("iTunes");
  rows.emplace_back("Stems");
  const auto enabled = digits("library_streaming_service_enabled");
  const auto selected = digits("library_streaming_service_selected");
  if (enabled == "1" && selected == "5") rows.emplace_back("Apple Music");
  if (enabled == "1" && selected && *selected != "5" && spUnknown != selected) {
    spUnknown = selected;
    log("LIBRARY: включён стриминг №" + *selected +
        " — его строки в панели не знаю, подсветка может съехать");
  }
  const bool had = specials.has_value();
  const bool same = had && *specials == rows;
  specials = std::move(rows);
  if (!same) panelChanged();
  if (!had || same) return false;
  sendCratesLater();
  return true;
}

const std::vector<PanelItem>& Lib::panel() {
  const auto& crates = libList();
  // Every change of the sources counts in panelGen, so an unchanged panel is one comparison.
  if (panelMemo && panelMemo->gen == panelGen && panelMemo->db == db) return panelMemo->v;
  std::vector<std::string> names;
  if (specials)
    names = *specials;
  else
    names.assign(Library::SPECIAL_ROWS.begin(), Library::SPECIAL_ROWS.end());
  std::vector<PanelItem> rows;
  for (auto f : favIds) {
    auto it = std::find_if(crates.begin(), crates.end(),
                           [f](const PanelItem& c) { return c.dbId == f; });
    if (it == crates.end()) continue;
    rows.push_back(PanelItem{"\u2605" + it->id, it->name, 0, it->smart, false, f, true});
  }
  for (const auto& n : names)
    rows.push_back(PanelItem{specialId(specialAt(n)), n, 0, false, true, std::nullopt, false});
  rows.insert(rows.end(), crates.begin(), crates.end());
  panelMemo = Memo{panelGen, db, ++memoSerial, {}, std::move(rows)};
  return panelMemo->v;
}

const std::vector<PanelItem>& Lib::visible() {
  const auto& rows = panel();
  const uint64_t of = panelMemo->serial;
  auto exp = expanded;
  std::sort(exp.begin(), exp.end());
  if (visMemo && visMemo->serial == of && visMemo->expanded == exp) return visMemo->v;
  std::vector<PanelItem> out;
  for (const auto& r : rows) {
    auto ps = parents(r.id);
    if (std::all_of(ps.begin(), ps.end(),
                    [&](const std::string& p) { return std::binary_search(exp.begin(), exp.end(), p); }))
      out.push_back(r);
  }
  visMemo = Memo{0, false, of, std::move(exp), std::move(out)};
  return visMemo->v;
}

std::vector<std::string> Lib::parents(std::string_view id) {
  std::vector<std::string> out;
  if (id.starts_with("smart:") || id.starts_with("\u2605")) return out;
  for (size_t at = id.find("%%"); at != std::string_view::npos; at = id.find("%%", at + 2))
    out.emplace_back(id.substr(0, at));
  return out;
}

std::optional<std::string> Lib::curId() const {
  if (onSpecial) return special >= 0 ? std::optional(specialId(special)) : std::nullopt;
  if (crate) return onFav ? "\u2605" + crate->id : crate->id;
  return std::nullopt;
}

namespace {
int positionOf(const std::vector<PanelItem>& rows, const std::optional<std::string>& id) {
  if (!id) return -1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == *id) return static_cast<int>(i);
  return -1;
}
}  // namespace

int Lib::index() { return positionOf(panel(), curId()); }

int Lib::visPos(const std::optional<std::string>& id) { return positionOf(visible(), id); }

int Lib::curVis() { return visPos(curId()); }

void Lib::saveExpanded() {
  JS::Array a;
  for (const auto& e : expanded) a.emplace_back(e);
  std::string text = JS(std::move(a)).text();
  if (syncInline) return saveFile(EXP_FILE(), text);
  // A safe write waits for the disk, tens of milliseconds on a busy one: done by the shared
  // pool, where a write that a later one overtook is skipped, so the last one stays.
  static std::mutex writing;
  static std::atomic<uint64_t> latest{0};
  const uint64_t mine = ++latest;
  Queue::global().async([mine, path = EXP_FILE(), text = std::move(text)] {
    std::lock_guard lock(writing);
    if (mine == latest) saveFile(path, text);
  });
}

void Lib::toggleCrate(int row) {
  auto rows = panel();
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) return;
  const PanelItem item = rows[static_cast<size_t>(row)];
  const bool isExpanded =
      std::find(expanded.begin(), expanded.end(), item.id) != expanded.end();
  const bool kids = static_cast<size_t>(row) + 1 < rows.size() &&
                    rows[static_cast<size_t>(row) + 1].id.starts_with(item.id + "%%");
  if (isExpanded && !kids) return;
  const bool collapse = isExpanded;
  std::weak_ptr<Lib> weak = weak_from_this();
  auto finish = [weak, item, collapse] {
    if (auto self = weak.lock()) detach(self->toggleHere(item, collapse));
  };
  if (ways.gotoCrate) detach(ways.gotoCrate(row, std::move(finish)));
}

Task<void> Lib::toggleHere(PanelItem item, bool collapse) {
  // Left and Right act on the list that holds Serato's focus: anywhere but the crate panel they
  // are lost, and the phone would be shown a change Serato never made. An unknown focus is
  // left to chance, as nothing tells where it is.
  if (!focus.empty() && focus != "c") {
    auto tab = ways.tabTo("c");
    if (!co_await tab) {
      log("LIBRARY: «" + item.name + "» — фокус Serato не на крейтах");
      co_return;
    }
  }
  ownToggle = OwnToggle{item.id, collapse, lastFs, monoMs()};
  if (collapse) {
    keys("left");
    const std::string under = item.id + "%%";
    std::erase_if(expanded, [&](const std::string& e) { return e == item.id || e.starts_with(under); });
    saveExpanded();
    log("LIBRARY: «" + item.name + "» свёрнут");
  } else {
    keys("right");
    if (std::find(expanded.begin(), expanded.end(), item.id) == expanded.end()) expanded.push_back(item.id);
    saveExpanded();
    log("LIBRARY: «" + item.name + "» развёрнут");
  }
  sendCrates();
}

}  // namespace marovek

// Serato's crate panel, its fingerprint, favourites, list sizes, sort and search settings, and
// the crate a displayed list belongs to. Parent links come from the file and may loop: every
// walk over them visits a container at most once and uses no recursion.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "tools/core/library/SeratoDB.h"
#include "tools/core/library/SeratoRows.h"

namespace marovek {

namespace {

using serato::col;
using serato::text;

// A track id as a set key, equal where SQLite's DISTINCT sees equal values; "" for NULL.
std::string assetKey(const SeratoDB::Value* v) {
  if (!v) return std::string();
  if (const auto* n = std::get_if<int64_t>(v)) return "i" + std::to_string(*n);
  if (const auto* d = std::get_if<double>(v)) {
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return "i" + std::to_string(int64_t(*d));
    return "r" + SeratoDB::jsString(v);
  }
  if (const auto* s = std::get_if<std::string>(v)) return "t" + *s;
  const auto& b = std::get<SeratoDB::Bytes>(*v);
  return "b" + std::string(b.begin(), b.end());
}

// A value in its plain text form, "null" when absent.
std::string sigField(const std::optional<SeratoDB::Row>& r, const char* name) {
  const auto* v = r ? col(*r, name) : nullptr;
  return v ? SeratoDB::jsString(v) : std::string("null");
}

}  // namespace

std::set<int64_t> SeratoDB::liveLocations() {
  std::set<int64_t> out;
  for (const Row& r : all("SELECT location_id FROM location_connections WHERE database_uri IS NOT "
                          "NULL OR show_when_disconnected = 1"))
    if (const auto id = i(r, "location_id")) out.insert(*id);
  return out;
}

std::vector<SeratoDB::Crate> SeratoDB::panel() {
  const Question question{*this};
  struct Node {
    int64_t id;
    const Row* row;
    int64_t order;
  };
  const std::vector<Row> rows = all(
      "SELECT id, parent_id p, name, type, list_order o, expanded e FROM container WHERE type IN "
      "(1, 2)");
  const std::set<int64_t> live = liveLocations();
  std::unordered_map<int64_t, bool> onLive;  // container → stored on a live location
  for (const Row& r : all("SELECT container_id c, location_id l FROM location_container")) {
    const auto c = i(r, "c"), l = i(r, "l");
    if (c && l && live.count(*l)) onLive[*c] = true;
  }
  std::unordered_map<int64_t, std::vector<Node>> groups;
  for (const Row& r : rows) {
    const auto id = i(r, "id"), p = i(r, "p");
    // Without an id a row cannot be told apart; without a parent no walk reaches it.
    if (!id || !p) continue;
    groups[*p].push_back({*id, &r, i(r, "o").value_or(0)});
  }
  for (auto& [p, g] : groups)
    std::stable_sort(g.begin(), g.end(),
                     [](const Node& a, const Node& b) { return a.order < b.order; });
  auto kidsOf = [&](int64_t id) -> const std::vector<Node>* {
    const auto it = groups.find(id);
    return it == groups.end() ? nullptr : &it->second;
  };

  // shown: on a live location, or with a shown child; decided once per container, depth first
  // with an explicit stack. A container met again while being decided counts as not shown.
  enum State : uint8_t { Deciding, Yes, No };
  std::unordered_map<int64_t, State> memo;
  auto shown = [&](int64_t start) {
    if (auto it = memo.find(start); it != memo.end()) return it->second == Yes;
    struct Frame {
      int64_t id;
      size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](int64_t id) {
      if (onLive.count(id)) {
        memo[id] = Yes;
      } else {
        memo[id] = Deciding;
        stack.push_back({id, 0});
      }
    };
    enter(start);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto* kids = kidsOf(f.id);
      bool decided = false, descended = false;
      while (kids && f.next < kids->size()) {
        const int64_t kid = (*kids)[f.next].id;
        const auto it = memo.find(kid);
        if (kid == LIBRARY_ROOT || (it != memo.end() && it->second != Yes)) {
          ++f.next;
          continue;
        }
        if (it != memo.end()) {  // a shown child
          memo[f.id] = Yes;
          decided = true;
          break;
        }
        enter(kid);
        descended = true;
        break;
      }
      if (descended) continue;
      if (!decided) memo[f.id] = No;
      stack.pop_back();
    }
    return memo[start] == Yes;
  };

  std::vector<Crate> out;
  std::unordered_set<int64_t> listed;
  struct Level {
    int64_t parent;
    int depth;
    size_t next;
  };
  std::vector<Level> stack;
  if (kidsOf(LIBRARY_ROOT)) stack.push_back({LIBRARY_ROOT, 0, 0});
  listed.insert(LIBRARY_ROOT);
  while (!stack.empty()) {
    Level& lv = stack.back();
    const auto& group = *kidsOf(lv.parent);
    if (lv.next >= group.size()) {
      stack.pop_back();
      continue;
    }
    const Node& n = group[lv.next++];
    if (listed.count(n.id) || !shown(n.id)) continue;
    listed.insert(n.id);
    Crate c;
    c.id = n.id;
    c.name = cleanName(text(*n.row, "name"));
    c.depth = lv.depth;
    c.smart = i(*n.row, "type") == 2;
    c.parent = lv.parent;
    const auto e = i(*n.row, "e");
    c.expanded = e && *e != 0;
    if (const auto* kids = kidsOf(n.id))
      for (const Node& k : *kids)
        if (!listed.count(k.id) && shown(k.id)) c.kids = true;
    out.push_back(std::move(c));
    if (kidsOf(n.id)) stack.push_back({n.id, lv.depth + 1, 0});  // lv is not used after this
  }
  return out;
}

std::string SeratoDB::panelSig() {
  const auto a = get(
      "SELECT count(*) n, sum(expanded) e, max(id) m, sum(list_order * 7 + parent_id) o FROM "
      "container WHERE type IN (1, 2)");
  const auto b = get("SELECT count(*) n FROM location_connections WHERE database_uri IS NOT NULL");
  return sigField(a, "n") + "|" + sigField(a, "e") + "|" + sigField(a, "m") + "|" +
         sigField(a, "o") + "|" + sigField(b, "n");
}

int64_t SeratoDB::count(const std::string& table) {
  const auto r = get("SELECT count(*) n FROM " + quoted(table) + " WHERE is_visible = 1");
  return r ? i(*r, "n").value_or(0) : 0;
}

int64_t SeratoDB::crateSize(int64_t container) {
  // A scan of every membership (the table has no index to find one container's): once per
  // change of the database.
  const auto rows = allUnchanged(
      "SELECT count(*) n FROM container_asset ca JOIN location_container lc ON lc.id = "
      "ca.location_container_id WHERE lc.container_id = ?",
      {container});
  return rows.empty() ? 0 : i(rows.front(), "n").value_or(0);
}

std::optional<SeratoDB::Sort> SeratoDB::sort(int64_t ctx) {
  const auto r = get(
      "SELECT primary_sort_column c, is_primary_sort_ascending a FROM assetlist_context WHERE id "
      "= ?",
      {ctx});
  if (!r) return std::nullopt;
  auto c = text(*r, "c");
  if (!c) return std::nullopt;
  return Sort{std::move(*c), i(*r, "a") != 0};
}

std::optional<std::string> SeratoDB::searchText(int64_t ctx) {
  if (schema < 203) return std::nullopt;
  const auto r = get("SELECT filter_raw_text f FROM assetlist_context WHERE id = ?", {ctx});
  if (lastFailed) return std::nullopt;  // not read: no text, rather than an empty one
  return r ? text(*r, "f").value_or(std::string()) : std::string();
}

std::vector<int64_t> SeratoDB::favorites() {
  std::vector<int64_t> out;
  for (const Row& r : all("SELECT container_id c FROM alias_container WHERE container_id IS NOT "
                          "NULL ORDER BY list_order"))
    if (const auto c = i(r, "c")) out.push_back(*c);
  return out;
}

SeratoDB::Which SeratoDB::whichContainer(const Context& ctx) {
  const Question question{*this};
  const std::string list = quoted(ctx.t);
  const auto nr = get("SELECT count(*) n FROM " + list);
  const int64_t n = nr ? i(*nr, "n").value_or(0) : 0;
  const std::string key = std::to_string(ctx.id) + "|" + ctx.t + "|" + std::to_string(n);
  if (auto it = whichCache.find(key); it != whichCache.end()) return it->second;

  std::vector<int64_t> hits;
  for (const Row& r : all("SELECT DISTINCT lc.container_id c FROM " + list +
                          " x JOIN container_asset ca ON ca.id = x.container_asset_id JOIN "
                          "location_container lc ON lc.id = ca.location_container_id"))
    if (const auto c = i(r, "c")) hits.push_back(*c);

  std::unordered_map<int64_t, std::optional<int64_t>> parent;
  std::vector<int64_t> ids;
  for (const Row& r : all("SELECT id, parent_id p FROM container")) {
    const auto id = i(r, "id");
    if (!id || parent.count(*id)) continue;
    parent[*id] = i(r, "p");
    ids.push_back(*id);
  }
  auto known = [&](int64_t id) { return parent.count(id) > 0; };

  // The library root and every container above it are never candidates.
  std::unordered_set<int64_t> aboveRoot;
  for (std::optional<int64_t> x = LIBRARY_ROOT; x && !aboveRoot.count(*x);) {
    aboveRoot.insert(*x);
    x = known(*x) ? parent[*x] : std::nullopt;
  }

  // Chains from the uppermost known ancestor down to each hit.
  std::vector<std::vector<int64_t>> chains;
  for (int64_t h : hits) {
    std::vector<int64_t> chain;
    std::unordered_set<int64_t> seen;
    for (std::optional<int64_t> x = h; x && known(*x) && !seen.count(*x); x = parent[*x]) {
      chain.push_back(*x);
      seen.insert(*x);
    }
    std::reverse(chain.begin(), chain.end());
    chains.push_back(std::move(chain));
  }
  std::optional<int64_t> lca;
  if (!chains.empty() && !chains[0].empty()) {
    size_t common = chains[0].size();
    for (const auto& c : chains) {
      size_t k = 0;
      while (k < common && k < c.size() && c[k] == chains[0][k]) ++k;
      common = k;
    }
    if (common > 0) lca = chains[0][common - 1];
  }

  std::unordered_map<int64_t, std::vector<int64_t>> children;
  for (int64_t id : ids)
    if (parent[id]) children[*parent[id]].push_back(id);
  std::vector<std::string> liveText;
  for (int64_t l : liveLocations()) liveText.push_back(std::to_string(l));
  std::sort(liveText.begin(), liveText.end());
  std::string locations;
  for (const auto& l : liveText) locations += (locations.empty() ? "" : ",") + l;
  if (locations.empty()) locations = "0";

  // The tracks of containers on the live locations, read only for the subtree a climb can reach
  // (that of its uppermost container below the root), in one query whatever the depth.
  std::unordered_map<int64_t, std::vector<std::string>> members;  // container → track keys
  std::unordered_set<int64_t> loaded;  // containers whose tracks are in members
  auto topOf = [&](int64_t x) {
    std::unordered_set<int64_t> seen{x};
    for (;;) {
      const auto p = parent[x];
      if (!p || aboveRoot.count(*p) || !known(*p) || !seen.insert(*p).second) return x;
      x = *p;
    }
  };
  auto load = [&](int64_t top) {
    std::vector<int64_t> fresh;
    if (loaded.insert(top).second) fresh.push_back(top);
    for (size_t k = 0; k < fresh.size(); ++k)  // a loaded container's subtree is loaded
      if (auto it = children.find(fresh[k]); it != children.end())
        for (int64_t c : it->second)
          if (loaded.insert(c).second) fresh.push_back(c);
    if (fresh.empty()) return;
    const std::string from =
        "SELECT lc.container_id c, ca.asset_id a FROM container_asset ca JOIN location_container "
        "lc ON lc.id = ca.location_container_id WHERE lc.location_id IN (" + locations + ")";
    auto keep = [&](sqlite3_stmt* st, bool all) {
      const auto cv = serato::column(st, 0);
      const auto c = i(cv ? &*cv : nullptr);
      if (!c || (all && !std::binary_search(fresh.begin(), fresh.end(), *c))) return;
      const auto a = serato::column(st, 1);
      members[*c].push_back(assetKey(a ? &*a : nullptr));
    };
    std::sort(fresh.begin(), fresh.end());
    if (fresh.size() > 500) {  // too many to name: every membership, the others skipped
      each(from, {}, [&](sqlite3_stmt* st) { keep(st, true); });
      return;
    }
    std::string ids;
    for (int64_t c : fresh) {
      if (!ids.empty()) ids.push_back(',');
      ids.append(std::to_string(c));
    }
    each(from + " AND lc.container_id IN (" + ids + ")", {},
         [&](sqlite3_stmt* st) { keep(st, false); });
  };
  struct Subtree {
    std::unordered_set<int64_t> containers;
    std::unordered_set<std::string> assets;  // distinct track keys; "" stands for NULL
  };
  // Adds x and everything below it not yet in sub; the climb from `from` reaches x.
  std::optional<int64_t> climbFrom;
  auto grow = [&](Subtree& sub, int64_t x, int64_t from) {
    if (climbFrom != from) {  // once per climb: the walk to its top costs the climb's length
      climbFrom = from;
      load(topOf(from));
    }
    std::vector<int64_t> queue;
    if (sub.containers.insert(x).second) queue.push_back(x);
    for (size_t k = 0; k < queue.size(); ++k) {
      if (auto m = members.find(queue[k]); m != members.end())
        sub.assets.insert(m->second.begin(), m->second.end());
      if (auto it = children.find(queue[k]); it != children.end())
        for (int64_t c : it->second)
          if (sub.containers.insert(c).second) queue.push_back(c);
    }
  };
  auto assets = [](const Subtree& sub) { return int64_t(sub.assets.size() - sub.assets.count("")); };

  Which out;
  if (!hits.empty() || n == 0) {
    std::unordered_set<int64_t> seen;
    Subtree sub;
    for (std::optional<int64_t> x = lca; x;) {
      if (aboveRoot.count(*x) || !known(*x) || !seen.insert(*x).second) break;
      // The first candidate needs no count; a later one's subtree holds the earlier ones.
      if (!out.candidates.empty()) {
        grow(sub, *x, *lca);
        if (assets(sub) != n) break;
      }
      out.candidates.push_back(*x);
      x = parent[*x];
    }
  } else {
    // No row leads to a container: the containers of the first track, climbing while a
    // container's subtree holds every track of the list.
    const auto first = get("SELECT asset_id a FROM " + list + " LIMIT 1");
    Arg a;
    if (const auto* v = first ? col(*first, "a") : nullptr) {
      if (const auto* k = std::get_if<int64_t>(v)) a = *k;
      else if (const auto* s = std::get_if<std::string>(v)) a = *s;
    }
    std::vector<int64_t> holders;
    for (const Row& r : all("SELECT DISTINCT lc.container_id c FROM container_asset ca JOIN "
                            "location_container lc ON lc.id = ca.location_container_id WHERE "
                            "ca.asset_id = ?",
                            {a}))
      if (const auto c = i(r, "c")) holders.push_back(*c);
    std::optional<std::vector<std::string>> rows;  // the list's tracks, "" for NULL
    std::unordered_set<int64_t> tried;
    for (int64_t c : holders) {
      if (!known(c) || !parent[c] || *parent[c] == LIBRARY_ROOT) continue;
      std::unordered_set<int64_t> climbed;
      Subtree sub;
      for (std::optional<int64_t> x = parent[c]; x;) {
        if (!known(*x) || aboveRoot.count(*x) || !climbed.insert(*x).second) break;
        // Grown only when tested: the subtree of a later X holds this one's.
        if (tried.insert(*x).second && (grow(sub, *x, c), assets(sub) == n)) {
          if (!rows) {
            rows.emplace();
            for (const Row& r : all("SELECT asset_id a FROM " + list))
              rows->push_back(assetKey(col(r, "a")));
          }
          // Every row of the list is a track of the subtree (NOT IN: a NULL on either side
          // never counts as missing).
          const bool nullInside = sub.assets.count("") > 0;
          const bool covered = nullInside || std::all_of(rows->begin(), rows->end(),
                                                         [&](const std::string& k) {
                                                           return k.empty() || sub.assets.count(k);
                                                         });
          if (covered) out.candidates.push_back(*x);
        }
        x = parent[*x];
        if (x && *x == LIBRARY_ROOT) break;
      }
    }
  }
  if (!out.candidates.empty()) out.container = out.candidates.front();
  // An answer from reads cut short is not kept: the next call reads again.
  if (question.failed()) return out;
  whichCache[key] = out;
  whichOrder.push_back(key);
  if (whichOrder.size() > 200) {
    whichCache.erase(whichOrder.front());
    whichOrder.pop_front();
  }
  return out;
}

}  // namespace marovek

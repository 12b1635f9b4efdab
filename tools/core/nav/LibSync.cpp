// The navigator's view of Serato's own database: the panel, the active list, its cursor and the
// Prepare list, taken over whenever master.sqlite changes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/Lib.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

std::string dec(std::optional<int64_t> v) { return v ? std::to_string(*v) : "null"; }

std::string specialId(std::string_view name) {
  auto pos = std::find(Library::SPECIAL_ROWS.begin(), Library::SPECIAL_ROWS.end(), name);
  std::string id = "@";
  id += std::to_string(pos - Library::SPECIAL_ROWS.begin());
  return id;
}

// A special row without a database list of its own: neither All nor iTunes.
bool listless(const PanelItem& r) { return r.special && r.name != "All" && r.name != "iTunes"; }

// Lists longer than this are read off the main queue: at several microseconds a row, a
// 50,000-track crate would hold it for a good part of a second.
constexpr int64_t READ_ASIDE = 1000;

void fill(Lib::OpenCrate& oc, std::vector<SeratoDB::Track>&& tracks) {
  oc.byTitle = !tracks.empty() && !tracks.front().num;
  oc.tracks.reserve(tracks.size());
  oc.assets.reserve(tracks.size());
  for (auto& t : tracks) {
    Library::Track lt;
    lt.n = static_cast<int>(t.n);
    lt.path = std::move(t.path);
    lt.t = std::move(t.t);
    lt.a = std::move(t.ar);
    lt.b = std::move(t.b);
    lt.k = std::move(t.k);
    lt.c = std::move(t.c);
    lt.p = t.p;
    oc.tracks.push_back(std::move(lt));
    oc.assets.emplace_back(t.a);
  }
}

}  // namespace

// The queue that reads long lists and its own read-only connection, used only on that queue.
struct Lib::Aside {
  std::shared_ptr<Queue> q = Queue::serial("library lists");
  std::shared_ptr<SeratoDB> db;
};

std::optional<Lib::ListRead> Lib::readList(SeratoDB& d, const SeratoDB::Active& act,
                                           const std::string& key, int64_t rows) {
  if (rows <= READ_ASIDE) {
    listRead.reset();
    ListRead r{key, true, false, false, {}};
    auto tracks = d.tracks(act.table, act.index);
    r.failed = d.lastFailed;
    r.approx = d.orderApprox;
    fill(r.oc, std::move(tracks));
    return r;
  }
  if (listRead && listRead->key == key) {
    if (!listRead->done) return std::nullopt;
    ListRead r = std::move(*listRead);
    listRead.reset();
    return r;
  }
  auto job = std::make_shared<ListRead>();
  job->key = key;
  listRead = job;
  if (!aside) aside = std::make_shared<Aside>();
  std::weak_ptr<Lib> weak = weak_from_this();
  aside->q->async([a = aside, job, weak, file = dbFile, major = d.seratoMajor, table = act.table,
                   index = act.index] {
    if (!a->db || SeratoDB::inode(file) != a->db->inode()) a->db = SeratoDB::init(file);
    if (!a->db) {
      job->failed = true;
    } else {
      a->db->seratoMajor = major;
      auto tracks = a->db->tracks(table, index);
      job->failed = a->db->lastFailed;
      job->approx = a->db->orderApprox;
      fill(job->oc, std::move(tracks));
    }
    Queue::main().async([weak, job] {
      job->done = true;
      // The next tick's pass takes the rows.
      if (auto self = weak.lock(); self && self->listRead == job) self->sdbVer.reset();
    });
  });
  return std::nullopt;
}

int Lib::prepIdx(std::optional<int64_t> asset) const {
  if (!asset) return -1;
  auto it = std::find(prepA.begin(), prepA.end(), *asset);
  return it == prepA.end() ? -1 : static_cast<int>(it - prepA.begin());
}

void Lib::sendPrepare(SeratoDB& d) {
  auto p = d.prepare();
  if (d.lastFailed) return;  // cut short: the pass is repeated
  std::vector<int64_t> assets;
  for (const auto& t : p.tracks) assets.push_back(t.a);
  if (assets == prepA && p.sel && prepSelA && *p.sel != *prepSelA) {
    prepOpen = true;
    JS f("p");
    setFocus(&f);
  }
  prepA = assets;
  prepSelA = p.sel;
  // Rows go to the phone by their place in the list, counted from 1: the phone taps a row by
  // that number and gotoPrepare takes it back as such. The database's list_order counts from 0
  // and may have gaps, so it is no row number here.
  int64_t selN = -1;
  if (p.sel)
    for (size_t i = 0; i < p.tracks.size(); ++i)
      if (p.tracks[i].a == *p.sel) {
        selN = static_cast<int64_t>(i) + 1;
        break;
      }
  std::string sig;
  for (size_t i = 0; i < assets.size(); ++i) {
    if (i) sig += ',';
    sig += std::to_string(assets[i]);
  }
  sig += "|" + std::to_string(selN) + "|";
  for (const auto& t : p.tracks) sig += t.p ? '1' : '0';
  if (sig == prepSig) return;
  prepSig = sig;
  JS::Array tr;
  for (size_t i = 0; i < p.tracks.size() && i < 500; ++i) {
    const auto& t = p.tracks[i];
    const bool pl = t.p || played.count(t.path) > 0;
    tr.emplace_back(JS::Array{JS(static_cast<int64_t>(i) + 1), JS(t.t), JS(t.ar), JS(t.b), JS(t.k), JS(pl ? 1 : 0)});
  }
  send(JS(JS::Object{{"k", "prep"}, {"sel", selN}, {"tr", JS(std::move(tr))}}));
}

void Lib::dbSync() {
  if (!sdb) return;
  SeratoDB& d = *sdb;
  const int64_t ver = d.version();
  if (sdbVer && *sdbVer == ver) return;
  sdbVer = ver;
  db = true;
  // A read cut short (Serato holding a write lock, busy, an I/O error) must not pass for an
  // empty panel or no list: the pass stops and is repeated at the next tick.
  bool failed = false;
  auto check = [&] { return failed = failed || d.lastFailed; };
  auto retry = [&] {
    sdbVer.reset();
    return;
  };

  sendPrepare(d);
  if (check()) return retry();
  auto favs = d.favorites();
  if (check()) return retry();
  std::string sig = d.panelSig();
  if (check()) return retry();
  sig += "|\u2605";
  for (size_t i = 0; i < favs.size(); ++i) {
    if (i) sig += ',';
    sig += std::to_string(favs[i]);
  }
  if (sig != sdbPanelSig) {
    auto crates = d.panel();
    if (check()) return retry();
    favIds = favs;
    sdbPanelSig = sig;
    spAt = nowMs();
    refreshSpecials();
    std::map<int64_t, const SeratoDB::Crate*> byId;
    for (const auto& c : crates) byId[c.id] = &c;
    std::map<int64_t, std::string> ids;
    std::function<std::string(const SeratoDB::Crate&, int)> idOf = [&](const SeratoDB::Crate& c,
                                                                        int guard) -> std::string {
      if (auto it = ids.find(c.id); it != ids.end()) return it->second;
      if (c.smart) return ids[c.id] = "smart:" + c.name;
      std::string id = c.name;
      auto parent = byId.find(c.parent);
      if (parent != byId.end() && parent->second != &c && guard < 64)
        id = idOf(*parent->second, guard + 1) + "%%" + c.name;
      return ids[c.id] = id;
    };
    dbList.clear();
    expanded.clear();
    for (const auto& c : crates) {
      dbList.push_back(PanelItem{idOf(c, 0), c.name, c.depth, c.smart, false, c.id, false});
      if (c.expanded && c.kids) expanded.push_back(dbList.back().id);
    }
    panelChanged();
    sendCrates();
  }

  auto act = d.active();
  if (check()) return retry();
  if (act) {
    if (!dbAct && !dbActNoList) dbWatch(true);
    dbAct = act;
    dbActNoList = false;
    auto q = d.searchText(act->ctx);
    if (q && *q != seratoQuery) {
      seratoQuery = *q;
      searchOn = !q->empty();
      send(JS(JS::Object{{"k", "sq"}, {"q", *q}}));
    }
    if (act->candidates.size() > 1 && lastVis >= 0) {
      const auto vis = visible();
      std::optional<int64_t> best;
      int bestDist = 0;
      for (auto cand : act->candidates) {
        int pos = -1;
        auto row = std::find_if(dbList.begin(), dbList.end(),
                                [cand](const PanelItem& r) { return r.dbId == cand; });
        if (row != dbList.end()) pos = visPos(row->id);
        const int dist = std::abs(pos - lastVis);
        if (!best || dist < bestDist) {
          best = cand;
          bestDist = dist;
        }
      }
      act->container = best;
      dbAct = act;
    }
    const int64_t rows = d.count(act->table);
    auto row = std::find_if(dbList.begin(), dbList.end(),
                            [&](const PanelItem& r) { return r.dbId == act->container; });
    const bool smart = row == dbList.end() || row->smart;
    seratoSearching = act->kind == "other" ||
                      (act->kind == "crate" && !smart && act->container &&
                       rows < d.crateSize(*act->container)) ||
                      (q && !q->empty());
    const std::string key = std::to_string(act->ctx) + "|" + dec(act->container) + "|" +
                            act->index + "|" + std::to_string(rows);
    if (key == sdbListKey) listSettling = false;
    if (key != sdbListKey) {
      const double now = nowMs();
      if (key != listSeen) {
        listSeen = key;
        listSeenAt = now;
      }
      if (now - listSeenAt < LIST_SETTLE) {
        listSettling = true;
        sdbVer.reset();
        return;
      }
      // Until a long list is in, the pass waits; the read's end runs it again.
      auto read = readList(d, *act, key, rows);
      if (!read) return;
      if (read->failed) return retry();
      const std::string head = std::to_string(act->ctx) + "|" + dec(act->container) + "|";
      if (!sdbListKey.empty() && !sdbListKey.starts_with(head)) {
        JS c("c");
        setFocus(&c);
      }
      sdbListKey = key;
      listSettling = false;
      sdbSel.reset();
      std::optional<PanelItem> item;
      if (act->kind == "all" || act->kind == "itunes" || act->kind == "stems") {
        const std::string want = specialId(act->kind == "all"      ? "All"
                                           : act->kind == "itunes" ? "iTunes"
                                                                   : "Stems");
        for (const auto& r : panel())
          if (r.id == want) {
            item = r;
            break;
          }
      } else {
        for (const auto& r : dbList)
          if (r.dbId == act->container) {
            item = r;
            break;
          }
      }
      onSpecial = false;
      special = -1;
      std::string line = "LIBRARY: открыт список " + act->kind + " «" + (item ? item->name : "?") +
                         "» (контекст " + std::to_string(act->ctx) + ", " + act->table + ") — " +
                         std::to_string(read->oc.tracks.size()) +
                         " треков; активных списков с треками: " + std::to_string(d.activeCount());
      if (read->approx) line += "; порядок приблизительный (не по индексу Serato)";
      log(line);
      OpenCrate& oc = read->oc;
      oc.id = item ? item->id : "db:" + dec(act->container);
      oc.name = item ? item->name : act->kind == "other" ? "Search" : "";
      crate = std::move(oc);
      onFav = false;
      const bool fresh = jumpExpect && nowMs() - jumpExpect->at < 1500;
      if (item && act->container &&
          std::find(favIds.begin(), favIds.end(), *act->container) != favIds.end()) {
        const std::string favId = "\u2605" + item->id;
        const int fv = visPos(favId), pv = visPos(item->id);
        if (fresh && (jumpExpect->id == favId || jumpExpect->id == item->id))
          onFav = jumpExpect->id == favId;
        else if (fv >= 0)
          onFav = pv < 0 || lastVis < 0 || !(std::abs(pv - lastVis) < std::abs(fv - lastVis));
      }
      cur.reset();
      if (int v = curVis(); v >= 0) lastVis = v;
      send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
      if (loadT) loadT->cancel();
      std::weak_ptr<Lib> weak = weak_from_this();
      loadT = WorkItem::make([weak, key] {
        if (auto self = weak.lock(); self && self->sdbListKey == key) self->sendCrate();
      });
      Queue::main().asyncAfter(fresh ? 0ms : 300ms, loadT);
    }
    // The selection.
    const std::optional<int64_t> sel = act->sel;
    if (sdbSel && *sdbSel == sel) return;
    sdbSel = sel;
    if (crate && sel) {
      for (size_t i = 0; i < crate->assets.size() && i < crate->tracks.size(); ++i) {
        if (crate->assets[i] != sel) continue;
        const int n = crate->tracks[i].n;
        if (cur && *cur == n) return;
        if (cur) {
          JS t("t");
          setFocus(&t);
        }
        cur = n;
        send(JS(JS::Object{{"k", "cur"}, {"n", n}}));
        return;
      }
    }
    return;
  }

  // No active list: the cursor is on a special row without one, or the database lost it.
  listSettling = false;
  const auto vis = visible();
  const bool staying = onSpecial && special >= 0 &&
                       static_cast<size_t>(special) < Library::SPECIAL_ROWS.size() &&
                       Library::SPECIAL_ROWS[static_cast<size_t>(special)] != "All" &&
                       Library::SPECIAL_ROWS[static_cast<size_t>(special)] != "iTunes";
  if (!staying) {
    std::optional<PanelItem> pick;
    if (jumpExpect && nowMs() - jumpExpect->at < 1500)
      for (const auto& r : vis)
        if (r.id == jumpExpect->id && listless(r)) {
          pick = r;
          break;
        }
    if (!pick) {
      const int at = curVis();
      if (at - 1 >= 0 && static_cast<size_t>(at - 1) < vis.size() && listless(vis[static_cast<size_t>(at - 1)]))
        pick = vis[static_cast<size_t>(at - 1)];
      else if (at + 1 >= 0 && static_cast<size_t>(at + 1) < vis.size() && listless(vis[static_cast<size_t>(at + 1)]))
        pick = vis[static_cast<size_t>(at + 1)];
    }
    if (!pick) {
      if (dbAct || dbActNoList) {
        dbAct.reset();
        dbActNoList = false;
        sdbListKey.clear();
        dbWatch(false);
      }
      return;
    }
    auto pos = std::find(Library::SPECIAL_ROWS.begin(), Library::SPECIAL_ROWS.end(), pick->name);
    onSpecial = true;
    special = pos == Library::SPECIAL_ROWS.end() ? -1 : static_cast<int>(pos - Library::SPECIAL_ROWS.begin());
    crate.reset();
    cur.reset();
    sdbListKey = "nolist";
    send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  }
  dbAct.reset();
  dbActNoList = true;
}

}  // namespace marovek

// The navigator's view of Serato's own database: the panel, the active list, its cursor and the
// Prepare list, taken over whenever master.sqlite changes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/LibAside.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

std::string dec(std::optional<int64_t> v) { return v ? std::to_string(*v) : "null"; }

// A special row without a database list of its own: neither All nor iTunes.
bool listless(const PanelItem& r) { return r.special && r.name != "All" && r.name != "iTunes"; }

// The panel rows of the database's crates, each with its id (names of its parents and its own,
// joined by "%%"; a smart crate by its name alone), and the ids of the crates shown expanded.
struct DbPanel {
  std::vector<PanelItem> items;
  std::vector<std::string> expanded;
};
DbPanel dbPanel(const std::vector<SeratoDB::Crate>& crates) {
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
  DbPanel out;
  out.items.reserve(crates.size());
  for (const auto& c : crates) {
    out.items.push_back(PanelItem{idOf(c, 0), c.name, c.depth, c.smart, false, c.id, false});
    if (c.expanded && c.kids) out.expanded.push_back(out.items.back().id);
  }
  return out;
}

}  // namespace

// The tracks of the list a pass read, straight into an open list's compact rows.
struct Lib::ListRead {
  ListWant of;
  bool failed = false, approx = false;
  int64_t activeCount = 0;
  OpenCrate oc;
};

struct Lib::SyncRead {
  // What the pass asks: the version it stands for (of the main queue's connection, read before
  // anything else, so that a commit meanwhile makes the next tick read again), the fingerprint
  // of the panel taken over (the panel is read only when it moved) and the list whose tracks
  // the pass waits for.
  int64_t ver = 0;
  std::string panelSig;
  std::optional<ListWant> want;
  // What it found, in the order the pass takes it; a read cut short (a write lock, a busy or
  // damaged file) leaves itself and all that follows absent.
  double ms = 0;
  std::optional<SeratoDB::Prepare> prep;
  std::optional<std::vector<int64_t>> favs;
  std::optional<std::string> sig;
  std::optional<DbPanel> panel;  // only when the fingerprint moved
  bool actRead = false;
  std::optional<SeratoDB::Active> act;
  std::optional<std::string> query;
  std::optional<int64_t> rows;
  std::optional<std::map<int64_t, int64_t>> sizes;  // of the crates the list may belong to
  std::optional<ListRead> list;
  std::function<void(const char*)> hook;  // Lib::readHook

  // Every read of a pass, on a connection used by one thread at a time.
  void read(SeratoDB& d) {
    const auto t0 = std::chrono::steady_clock::now();
    readAll(d);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (hook) hook("done");
  }

 private:
  void readAll(SeratoDB& d) {
    auto p = d.prepare();
    if (d.lastFailed) return;
    prep = std::move(p);
    auto f = d.favorites();
    if (d.lastFailed) return;
    std::string s = d.panelSig();
    if (d.lastFailed) return;
    s += "|\u2605";
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(f[i]);
    }
    favs = std::move(f);
    sig = s;
    if (s != panelSig) {
      auto c = d.panel();
      if (d.lastFailed) return;
      panel = dbPanel(c);
    }
    auto a = d.active();
    if (d.lastFailed) return;
    actRead = true;
    act = std::move(a);
    if (!act) return;
    if (hook) hook("search");
    auto q = d.searchText(act->ctx);
    if (d.lastFailed) return;
    query = std::move(q);
    const int64_t n = d.count(act->table);
    if (d.lastFailed) return;
    rows = n;
    std::map<int64_t, int64_t> z;
    if (act->kind == "crate")
      for (int64_t c : act->candidates) {
        z[c] = d.crateSize(c);
        if (d.lastFailed) return;
      }
    sizes = std::move(z);
    const ListWant here{act->ctx, act->table, act->index};
    if (want != here) return;
    list.emplace();
    list->of = here;
    // Straight into the list's compact rows: a list of 200,000 tracks held twice over on the
    // way costs more in fresh memory than the reading itself. Their texts take room a block at
    // a time.
    auto& oc = list->oc;
    oc.tracks.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)), 0);
    bool first = true;
    d.eachTrack(act->table, act->index, [&](const SeratoDB::Track& t) {
      if (first) oc.byTitle = !t.num;
      first = false;
      oc.tracks.add(static_cast<int>(t.n), t.path, t.t, t.ar, t.b, t.k, t.c, t.p, t.a);
    });
    oc.tracks.fit();
    list->failed = d.lastFailed;
    list->approx = d.orderApprox;
    list->activeCount = d.activeCount();
  }
};

// A list's tracks read before it had settled, with the key and database version they are of.
struct Lib::EarlyList {
  std::string key;
  int64_t ver = 0;
  ListRead list;
};

const std::shared_ptr<Lib::Aside>& Lib::reads() {
  if (!aside) aside = std::make_shared<Aside>();
  return aside;
}

void Lib::dropList() {
  if (crate && aside) aside->release(std::move(*crate));
  crate.reset();
}

int Lib::prepIdx(std::optional<int64_t> asset) const {
  if (!asset) return -1;
  auto it = std::find(prepA.begin(), prepA.end(), *asset);
  return it == prepA.end() ? -1 : static_cast<int>(it - prepA.begin());
}

void Lib::sendPrepare(const SeratoDB::Prepare& p) {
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

void Lib::dbOpen() {
  if (syncing) {
    sdbTry = 0;  // a read of the file left is still under way: the next tick tries again
    return;
  }
  syncing = true;
  std::weak_ptr<Lib> weak = weak_from_this();
  reads()->q->async([weak, file = dbFile] {
    auto d = SeratoDB::init(file);
    if (d) (void)d->version();
    Queue::main().async([weak, d = std::move(d)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->syncing = false;
      if (self->sdb || !self->dbAdopt(std::move(d))) return;
      if (!self->open.empty() || nowMs() < self->probeUntil) self->dbSync();
    });
  });
}

void Lib::dbSync() {
  if (!sdb || syncing) return;
  const int64_t ver = sdb->version();
  if (sdbVer && *sdbVer == ver) return;
  auto r = std::make_shared<SyncRead>();
  r->ver = ver;
  r->panelSig = sdbPanelSig;
  r->want = listTake.want;
  r->hook = readHook;
  if (syncInline) {
    r->read(*sdb);
    bool panelMoved = false;
    if (!applyPanel(*r, panelMoved)) return;
    if (panelMoved) sendCrates();
    if (applyList(*r)) dbSync();
    return;
  }
  syncing = true;
  // What the main queue may change while the reads run (a phone opening its library, a new
  // file, another Serato): then their result answers a question no longer asked.
  struct Asked {
    std::weak_ptr<SeratoDB> db;
    std::optional<int64_t> ver;
    std::string sig, key;
  };
  Asked asked{sdb, sdbVer, sdbPanelSig, sdbListKey};
  std::weak_ptr<Lib> weak = weak_from_this();
  const auto& a = reads();
  a->q->async([a, r, weak, asked, file = dbFile, major = sdb->seratoMajor] {
    if (!a->db || SeratoDB::inode(file) != a->db->inode()) a->db = SeratoDB::init(file);
    if (a->db) {
      a->db->seratoMajor = major;
      r->read(*a->db);
    }
    Queue::main().async([a, r, weak, asked] {
      auto self = weak.lock();
      if (!self) return a->release(std::move(*r));
      // A connection dropped meanwhile is no longer the one asked about, even with none open.
      const auto db = asked.db.lock();
      if (!db || self->sdb != db || self->sdbVer != asked.ver || self->sdbPanelSig != asked.sig ||
          self->sdbListKey != asked.key) {
        self->syncing = false;
        self->sdbVer.reset();
        return a->release(std::move(*r));
      }
      auto rest = [a, r, weak] {
        auto me = weak.lock();
        if (!me) return a->release(std::move(*r));
        me->syncing = false;
        const bool again = me->applyList(*r);
        a->release(std::move(*r));
        if (again) me->dbSync();
      };
      bool panelMoved = false;
      if (!self->applyPanel(*r, panelMoved)) {
        self->syncing = false;
        return a->release(std::move(*r));
      }
      if (!panelMoved) return rest();
      // Between the pass's two parts the panel goes to the phones, then is made ready for
      // alignments, each a piece of work of its own: the rows of 2,000 crates take a while.
      Queue::main().async([weak] {
        if (auto me = weak.lock()) me->sendCrates();
      });
      Queue::main().async([weak, q = a->q] {
        if (auto me = weak.lock()) me->prepareAlign(q);
      });
      Queue::main().async(rest);
    });
  });
}

bool Lib::retryPass() {
  sdbVer.reset();
  return false;
}

bool Lib::applyPanel(SyncRead& got, bool& panelMoved) {
  sdbVer = got.ver;
  db = true;
  // A read cut short (Serato holding a write lock, busy, an I/O error) must not pass for an
  // empty panel or no list: the pass stops and is repeated at the next tick.
  if (!got.prep) return retryPass();
  sendPrepare(*got.prep);
  if (!got.favs || !got.sig) return retryPass();
  if (*got.sig != sdbPanelSig) {
    if (!got.panel) return retryPass();
    favIds = *got.favs;
    sdbPanelSig = *got.sig;
    spAt = nowMs();
    refreshSpecials();
    if (aside) aside->release(std::move(dbList));
    dbList = std::move(got.panel->items);
    expanded = std::move(got.panel->expanded);
    panelChanged();
    panelMoved = true;
  }
  return true;
}

bool Lib::applyList(SyncRead& got) {
  if (!got.actRead) return retryPass();
  if (!got.act) {
    noActiveList();
    return false;
  }
  auto& act = *got.act;
  const bool readNow = std::exchange(listTake.readAhead, false);
  if (!dbAct && !dbActNoList) dbWatch(true);
  dbAct = act;
  dbActNoList = false;
  // Absent when it could not be read: the phone keeps the last one it was sent.
  const auto& q = got.query;
  if (q && *q != seratoQuery) {
    seratoQuery = *q;
    searchOn = !q->empty();
    send(JS(JS::Object{{"k", "sq"}, {"q", *q}}));
  }
  if (act.candidates.size() > 1 && lastVis >= 0) {
    act.container = nearestCandidate(act.candidates);
    dbAct = act;
  }
  if (!got.rows || !got.sizes) return retryPass();
  const int64_t rows = *got.rows;
  auto size = act.container ? got.sizes->find(*act.container) : got.sizes->end();
  auto row = std::find_if(dbList.begin(), dbList.end(),
                          [&](const PanelItem& r) { return r.dbId == act.container; });
  const bool smart = row == dbList.end() || row->smart;
  seratoSearching = act.kind == "other" ||
                    (act.kind == "crate" && !smart && act.container && size != got.sizes->end() &&
                     rows < size->second) ||
                    (q && !q->empty());
  const std::string key = std::to_string(act.ctx) + "|" + dec(act.container) + "|" + act.index +
                          "|" + std::to_string(rows);
  if (key == sdbListKey) {
    listTake.stage = ListTake::Stage::Idle;
    listTake.want.reset();
  } else {
    const double now = nowMs();
    if (key != listSeen) {
      listSeen = key;
      listSeenAt = now;
    }
    const ListWant wanted{act.ctx, act.table, act.index};
    const bool brought = got.list && got.list->of == wanted && !got.list->failed;
    auto dropEarly = [&] {
      if (listTake.early && aside) aside->release(std::move(listTake.early));
      listTake.early.reset();
    };
    if (listTake.early && (listTake.early->key != key || brought)) dropEarly();
    if (now - listSeenAt < LIST_SETTLE) {
      // Settling: tracks a read brought meanwhile are kept; the list a phone finds when it
      // opens its library has them read at once.
      listTake.stage = ListTake::Stage::Settling;
      sdbVer.reset();
      if (brought) {
        listTake.early = std::make_shared<EarlyList>(EarlyList{key, got.ver, std::move(*got.list)});
        got.list.reset();
      } else if (readNow && !listTake.early) {
        listTake.want = wanted;
        return got.want != wanted;
      }
      listTake.want.reset();
      return false;
    }
    // Settled: the tracks are read only now (unless read early, with nothing committed since),
    // by a read asked for at once when this one did not bring them.
    if (!brought && listTake.early && listTake.early->ver == got.ver)
      got.list = std::move(listTake.early->list);
    dropEarly();
    if (!got.list || got.list->of != wanted) {
      listTake.stage = ListTake::Stage::Reading;
      listTake.want = wanted;
      sdbVer.reset();
      return got.want != wanted;
    }
    if (got.list->failed) return retryPass();
    listTake.stage = ListTake::Stage::Idle;
    listTake.want.reset();
    takeList(act, key, *got.list);
  }
  selectAsset(act.sel);
  return false;
}

std::optional<int64_t> Lib::nearestCandidate(const std::vector<int64_t>& candidates) {
  std::optional<int64_t> best;
  int bestDist = 0;
  for (auto cand : candidates) {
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
  return best;
}

void Lib::takeList(const SeratoDB::Active& act, const std::string& key, ListRead& read) {
  const std::string head = std::to_string(act.ctx) + "|" + dec(act.container) + "|";
  if (!sdbListKey.empty() && !sdbListKey.starts_with(head)) {
    JS c("c");
    setFocus(&c);
  }
  sdbListKey = key;
  sdbSel.reset();
  std::optional<PanelItem> item;
  if (act.kind == "all" || act.kind == "itunes" || act.kind == "stems") {
    const std::string want = specialId(specialAt(act.kind == "all"      ? "All"
                                                 : act.kind == "itunes" ? "iTunes"
                                                                        : "Stems"));
    for (const auto& r : panel())
      if (r.id == want) {
        item = r;
        break;
      }
  } else {
    for (const auto& r : dbList)
      if (r.dbId == act.container) {
        item = r;
        break;
      }
  }
  onSpecial = false;
  special = -1;
  std::string line = "LIBRARY: открыт список " + act.kind + " «" + (item ? item->name : "?") +
                     "» (контекст " + std::to_string(act.ctx) + ", " + act.table + ") — " +
                     std::to_string(read.oc.tracks.size()) +
                     " треков; активных списков с треками: " + std::to_string(read.activeCount);
  if (read.approx) line += "; порядок приблизительный (не по индексу Serato)";
  log(line);
  OpenCrate& oc = read.oc;
  oc.id = item ? item->id : "db:" + dec(act.container);
  oc.name = item ? item->name : act.kind == "other" ? "Search" : "";
  dropList();
  crate = std::move(oc);
  onFav = false;
  const bool fresh = jumpExpect && nowMs() - jumpExpect->at < 1500;
  if (item && act.container &&
      std::find(favIds.begin(), favIds.end(), *act.container) != favIds.end()) {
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

void Lib::selectAsset(std::optional<int64_t> sel) {
  if (sdbSel && *sdbSel == sel) return;
  sdbSel = sel;
  if (!crate || !sel) return;
  for (size_t i = 0; i < crate->tracks.size(); ++i) {
    if (crate->tracks.asset(i) != sel) continue;
    const int n = crate->tracks.n(i);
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

void Lib::noActiveList() {
  // The cursor is on a special row without a list, or the database lost it.
  listTake.stage = ListTake::Stage::Idle;
  listTake.want.reset();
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
    onSpecial = true;
    special = specialAt(pick->name);
    dropList();
    cur.reset();
    sdbListKey = "nolist";
    send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  }
  dbAct.reset();
  dbActNoList = true;
}

}  // namespace marovek

// The library messages to the phones: the crate panel, the open list, its cursor and sort.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "tools/core/Core.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/Lib.h"
#include "tools/core/phone/PhoneOut.h"

namespace marovek {

using namespace std::chrono_literals;

namespace {

constexpr size_t CHUNK = 150;
// The longest a pump runs before it lets the main queue's other work (deck state, the status
// answers) go first: a phone's window of rows takes tens of milliseconds to build.
constexpr double PUMP_SLICE_MS = 4;

}  // namespace

JS Lib::trackRow(const Library::RowView& t) const {
  const bool p = t.p || (!played.empty() && played.count(t.path()) > 0);
  return JS(JS::Array{JS(t.n), JS(t.t), JS(t.a), JS(t.b), JS(t.k), JS(p ? 1 : 0)});
}

void Lib::sendCrates() {
  const double t0 = nowMs();
  const auto rows = panel();
  const std::set<std::string> exp(expanded.begin(), expanded.end());
  // A row has children when some id goes on from its own with "%%": every id cut before each
  // "%%" it holds, gathered once instead of a search of the panel per row.
  std::unordered_set<std::string_view> withKids;
  for (const auto& o : rows)
    for (size_t at = o.id.find("%%"); at != std::string::npos; at = o.id.find("%%", at + 1))
      withKids.insert(std::string_view(o.id).substr(0, at));
  for (size_t off = 0; off < rows.size() || off == 0; off += CHUNK) {
    JS::Array list;
    for (size_t i = off; i < std::min(rows.size(), off + CHUNK); ++i) {
      const auto& r = rows[i];
      const bool kids = withKids.count(r.id) > 0;
      list.emplace_back(JS::Array{JS(r.name), JS(r.depth), JS(r.smart ? 1 : 0), JS(kids ? 1 : 0),
                                  JS(exp.count(r.id) ? 1 : 0), JS(r.special ? 1 : 0),
                                  JS(r.fav ? 1 : 0)});
    }
    send(JS(JS::Object{{"k", "crates"}, {"off", off}, {"list", JS(std::move(list))}}));
    if (rows.empty()) break;
  }
  send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  logTook("отправка списка крейтов", nowMs() - t0);
}

void Lib::sendCrate() {
  if (!crate) return;
  JS::Object head{
      {"k", "crate"}, {"name", crate->name}, {"i", index()}, {"cnt", crate->tracks.size()}};
  if (crate->byTitle) head.emplace_back("nonum", 1);
  // The header keeps its place in the list stream: rows of an earlier list still on their
  // way come before it, never after.
  sendBulk(JS(std::move(head)));
  listSend = ListSend{crate->gen, {}};
  pumpList();
}

void Lib::pumpList() {
  if (pumpQueued) return;  // the queued continuation goes on from where the last slice ended
  const double until = hrMs() + PUMP_SLICE_MS;
  for (bool first = true; listSend; first = false) {
    // A list that replaced this one is sent by its own sendCrate.
    if (!crate || crate->gen != listSend->gen) {
      listSend.reset();
      return;
    }
    const auto& tracks = crate->tracks;
    // The rows in chunks, then the list's cursor and sort, so that a phone has them after all
    // its rows.
    const size_t chunks = (tracks.size() + CHUNK - 1) / CHUNK;
    const auto step = listSend->lanes.next(
        core->phone ? core->phone->bulkLanes() : std::vector<PacedLanes::Phone>{}, chunks + 1);
    if (!step) {
      if (listSend->lanes.done(chunks + 1)) listSend.reset();
      return;
    }
    if (!first && hrMs() >= until) {
      pumpQueued = true;
      std::weak_ptr<Lib> weak = weak_from_this();
      Queue::main().async([weak] {
        if (auto self = weak.lock()) {
          self->pumpQueued = false;
          self->pumpList();
        }
      });
      return;
    }
    if (step->at < chunks) {
      JS::Array tr;
      for (size_t i = step->at * CHUNK; i < std::min(tracks.size(), (step->at + 1) * CHUNK); ++i)
        tr.push_back(trackRow(tracks[i]));
      sendBulk(JS(JS::Object{{"k", "tracks"}, {"tr", JS(std::move(tr))}}), step->to);
    } else {
      if (cur) sendBulk(JS(JS::Object{{"k", "cur"}, {"n", *cur}}), step->to);
      if (auto sort = sortUpdate()) sendBulk(*sort, step->to);
    }
    listSend->lanes.sent(*step);
  }
}

std::optional<JS> Lib::sortUpdate() {
  if (!dbAct || !sdb) return std::nullopt;
  auto s = sdb->sort(dbAct->ctx);
  if (!s || s->col.empty()) return std::nullopt;
  return JS(JS::Object{{"k", "sort"}, {"c", s->col}, {"a", s->asc ? 1 : 0}});
}

void Lib::sendSort() {
  if (auto sort = sortUpdate()) send(*sort);
}

void Lib::selectCrate(const PanelItem& item) {
  if (onSpecial) {
    onSpecial = false;
    special = -1;
    if (crate && crate->id == item.id) send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  }
  if (crate && crate->id == item.id) return relist();
  dropList();
  crate = OpenCrate{item.id, item.name, false, true, {}};
  ++fileListGen;  // a read of the list shown before is no longer wanted
  cur.reset();
  send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
  if (loadT) loadT->cancel();
  std::weak_ptr<Lib> weak = weak_from_this();
  loadT = WorkItem::make([weak, item] {
    auto self = weak.lock();
    if (!self || !self->crate || self->crate->id != item.id || !self->crate->light) return;
    self->loadFileList(item);
  });
  Queue::main().asyncAfter(300ms, loadT);
  std::vector<std::string> missing;
  for (auto& p : parents(item.id))
    if (std::find(expanded.begin(), expanded.end(), p) == expanded.end()) missing.push_back(p);
  if (!missing.empty()) {
    expanded.insert(expanded.end(), missing.begin(), missing.end());
    saveExpanded();
    sendCrates();
  }
}

void Lib::showSteps() {
  if (!anchor) return;
  int64_t row = anchor->idx;
  if (lastFs && *lastFs > anchor->fs) {
    for (int f = anchor->fs + 1; f <= *lastFs; ++f) {
      auto it = steps.find(f);
      if (it == steps.end() || !it->second) return;
      row += *it->second;
    }
  }
  const int from = anchor->fs;
  std::erase_if(steps, [from](const auto& e) { return e.first <= from; });
  const auto vis = visible();
  if (row < 0 || static_cast<size_t>(row) >= vis.size()) return;
  shownIdx = static_cast<int>(row);
  shownFs = lastFs;
  const PanelItem& it = vis[static_cast<size_t>(row)];
  if (it.id == "@0") {
    selectCrate(it);
  } else if (it.special) {
    const int sp = specialAt(it.name);
    if (!onSpecial || special != sp) {
      onSpecial = true;
      special = sp;
      send(JS(JS::Object{{"k", "sel"}, {"i", index()}}));
    }
  } else {
    const auto rows = libList();  // selectCrate reads the lists again
    for (const auto& r : rows)
      if (r.id == it.id) {
        selectCrate(r);
        break;
      }
  }
  lastVis = static_cast<int>(row);
}

}  // namespace marovek

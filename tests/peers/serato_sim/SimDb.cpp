// Serato's library database, master.sqlite, written from the lists the window shows, through
// the simulator's own connection (so the core's read-only one sees PRAGMA data_version move).
// The tables and columns are those of tests/fixtures/library/make_master_sqlite.py.
//
//   db 202|203 [FILE]   writes a new library of that schema from the lists shown (FILE, else
//                       $HOME/Library/Application Support/Serato/Library/master.sqlite), then
//                       commits each change of the lists, `lag` ms after it, one transaction
//                       per change ({"event":"commit","active":ctx|null,"sel":asset|null})
//   db lag MS           the commit lag (20 by default)
//   db frozen 0|1       Serato stops writing (changes are not committed); 0 commits the latest
//   db replace          the file replaced by a copy (a new inode), written on from then
//   db off              closes the connection (the file stays)
//
// The layout: the crate rows of the panel are containers 100 + panel row under the root 5 (the
// rows named as Serato's special rows are not crates, nor the favourites), each with its own
// list holding its own tracks (SeratoModel::listOf); the all list is context 30, iTunes 31,
// Prepare 40 (container 20 under 4), Stems 41 (container 61 under "Stems root" 8, every track
// with "stems" in the lists, else none), and a history list 50 that stays active throughout,
// as Serato's own may. A favourite ("fav" in the lists) is a row of alias_container naming the
// crate of its name, whose list it opens. Asset ids are the library's rows + 1; a list's
// list_order is the track's "#" in that list.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "tests/peers/serato_sim/SeratoModel.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

using L = SeratoModel::List;
constexpr int64_t ALL = 30, ITUNES = 31, PREPARE_CTX = 40, PREPARE = 20, CRATE0 = 100,
                  STEMS_CTX = 41, STEMS_ROOT = 8, STEMS = 61, HISTORY_CTX = 50;

// What a commit writes: the state of the lists at one change.
struct Snap {
  std::optional<int64_t> active;  // context shown next to the panel
  std::optional<int64_t> sel;     // asset at the track cursor
  bool prepShown = false;
  std::vector<int64_t> prep;  // assets in Prepare, in order
  std::optional<int64_t> prepSel;
  std::vector<int> expanded;  // panel rows of expanded crates
  std::string search;
  std::vector<int64_t> visible;  // assets shown while searching
  bool operator==(const Snap&) const = default;
};

struct Db {
  sqlite3* db = nullptr;
  std::string file;
  int schema = 203;
  int lagMs = 20;
  bool frozen = false;
  std::optional<Snap> last;  // committed
  std::optional<Snap> latest;  // queued most recently
  std::set<int64_t> contexts;  // crate contexts
  std::string error;
};

Db& state() {
  static Db d;
  return d;
}

bool exec(const std::string& sql) {
  Db& d = state();
  char* msg = nullptr;
  if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  d.error = msg ? msg : "?";
  sqlite3_free(msg);
  return false;
}

// One statement with integer/text/null arguments.
using Arg = std::variant<std::monostate, int64_t, double, std::string>;
bool run(const std::string& sql, const std::vector<Arg>& args = {}) {
  Db& d = state();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    d.error = sqlite3_errmsg(d.db);
    return false;
  }
  int at = 1;
  for (const Arg& a : args) {
    if (auto* n = std::get_if<int64_t>(&a)) sqlite3_bind_int64(st, at, *n);
    else if (auto* x = std::get_if<double>(&a)) sqlite3_bind_double(st, at, *x);
    else if (auto* s = std::get_if<std::string>(&a))
      sqlite3_bind_text(st, at, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    ++at;
  }
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) d.error = sqlite3_errmsg(d.db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

bool special(const SeratoModel::Crate& c) { return SeratoModel::special(c); }

// Rows that are no container of their own.
bool notCrate(const SeratoModel::Crate& c) { return !SeratoModel::isCrate(c); }

// The panel row of the crate a favourite at row `fav` repeats: the first crate of its name.
int favTarget(const std::vector<SeratoModel::Crate>& panel, size_t fav) {
  for (size_t i = 0; i < panel.size(); ++i)
    if (!notCrate(panel[i]) && panel[i].name == panel[fav].name) return static_cast<int>(i);
  return -1;
}

std::string listOf(int64_t ctx) {
  switch (ctx) {
    case ALL: return "list_all";
    case ITUNES: return "list_itunes";
    case PREPARE_CTX: return "list_prepare";
    case STEMS_CTX: return "list_stems";
    case HISTORY_CTX: return "list_history";
    default: return "list_c" + std::to_string(ctx);
  }
}

Snap snap() {
  const SeratoModel& m = model();
  Snap s;
  const int row = m.panelRow(m.cursor(L::Crates));
  const auto& panel = m.panel();
  if (row >= 0) {
    const auto& c = panel[static_cast<size_t>(row)];
    if (c.fav) {
      if (const int t = favTarget(panel, static_cast<size_t>(row)); t >= 0) s.active = CRATE0 + t;
    } else if (!special(c)) {
      s.active = CRATE0 + row;
    } else if (c.name == "All") {
      s.active = ALL;
    } else if (c.name == "iTunes") {
      s.active = ITUNES;
    } else if (c.name == "Stems" && m.stemsHold) {
      s.active = STEMS_CTX;
    }
  }
  if (const int t = m.cursor(L::Tracks); s.active && t >= 0 && t < m.size(L::Tracks))
    s.sel = m.assetOf(t) + 1;
  s.prepShown = m.prepareShown;
  for (int r : m.prepare) s.prep.push_back(r + 1);
  if (m.prepareCursor >= 0 && static_cast<size_t>(m.prepareCursor) < s.prep.size())
    s.prepSel = s.prep[static_cast<size_t>(m.prepareCursor)];
  for (size_t i = 0; i < panel.size(); ++i)
    if (panel[i].expanded) s.expanded.push_back(static_cast<int>(i));
  s.search = m.searchText();
  if (!s.search.empty())
    for (int r = 0; r < m.size(L::Tracks); ++r) s.visible.push_back(m.assetOf(r) + 1);
  return s;
}

// Types by schema: all, crate, itunes, prepare, stems, history.
struct Codes {
  int64_t all, crate, itunes, prepare, stems, history;
};
Codes codes() { return state().schema >= 203 ? Codes{7, 6, 1, 6, 8, 10} : Codes{6, 5, 1, 5, 7, 9}; }

bool listTable(const std::string& table) {
  std::string cols =
      "id INTEGER PRIMARY KEY, asset_id INTEGER, list_order INTEGER, is_visible INTEGER, "
      "container_asset_id INTEGER, sort_name TEXT, sort_bpm REAL";
  if (state().schema >= 203) {
    cols += ", primary_sort TEXT, secondary_sort TEXT";
    for (int i = 1; i <= 6; ++i) cols += ", fallback_" + std::to_string(i) + "_sort TEXT";
  }
  return exec("CREATE TABLE \"" + table + "\" (" + cols + ")") &&
         exec("CREATE INDEX \"idx_" + table + "\" ON \"" + table + "\" (list_order)");
}

bool context(int64_t ctx, int64_t type) {
  return run("INSERT INTO assetlist_context (id, source_type, source_table, sort_index, is_active) "
             "VALUES (?, ?, ?, ?, 0)",
             {ctx, type, listOf(ctx), "idx_" + listOf(ctx)});
}

// The tracks of a list; with a container, each through its membership there.
bool fillList(int64_t ctx, std::optional<int64_t> lc,
              const std::vector<SeratoModel::Track>& tracks) {
  const bool v5 = state().schema >= 203;
  for (const auto& t : tracks) {
    const int64_t a = int64_t{t.asset} + 1;
    Arg ca;
    if (lc) {
      if (!run("INSERT INTO container_asset (asset_id, location_container_id, list_order) VALUES "
               "(?, ?, ?)",
               {a, *lc, int64_t{t.number}}))
        return false;
      ca = sqlite3_last_insert_rowid(state().db);
    }
    std::string sql = "INSERT INTO \"" + listOf(ctx) +
                      "\" (asset_id, list_order, is_visible, container_asset_id, sort_name, sort_bpm" +
                      (v5 ? ", primary_sort, secondary_sort" : "") + ") VALUES (?, ?, 1, ?, ?, ?" +
                      (v5 ? ", ?, ?" : "") + ")";
    std::vector<Arg> args{a, int64_t{t.number}, ca, t.title, t.bpm};
    if (v5) {
      args.emplace_back(t.title);
      args.emplace_back(t.artist);
    }
    if (!run(sql, args)) return false;
  }
  return true;
}

bool create() {
  Db& d = state();
  const SeratoModel& m = model();
  const Codes c = codes();
  std::string ctxCols =
      "id INTEGER PRIMARY KEY, source_type INTEGER, source_table TEXT, sort_index TEXT, "
      "is_active INTEGER, primary_sort_column TEXT, is_primary_sort_ascending INTEGER, "
      "secondary_sort_column TEXT, is_secondary_sort_ascending INTEGER";
  for (int i = 1; i <= 6; ++i) ctxCols += ", fallback_" + std::to_string(i) + "_sort_column TEXT";
  if (d.schema >= 203) ctxCols += ", filter_raw_text TEXT";
  if (!exec("BEGIN; CREATE TABLE container (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, "
            "type INTEGER, list_order INTEGER, expanded INTEGER); "
            "CREATE TABLE location_connections (location_id INTEGER PRIMARY KEY, database_uri "
            "TEXT, show_when_disconnected INTEGER); "
            "CREATE TABLE location_container (id INTEGER PRIMARY KEY, container_id INTEGER, "
            "location_id INTEGER); "
            "CREATE TABLE container_asset (id INTEGER PRIMARY KEY, asset_id INTEGER, "
            "location_container_id INTEGER, list_order INTEGER); "
            "CREATE TABLE alias_container (id INTEGER PRIMARY KEY, container_id INTEGER, "
            "list_order INTEGER); "
            "CREATE TABLE asset (id INTEGER PRIMARY KEY, name TEXT, artist TEXT, bpm REAL, key "
            "TEXT, comments TEXT, genre TEXT, dj_recently_played INTEGER, is_missing INTEGER, "
            "portable_id TEXT, file_name TEXT); "
            "CREATE TABLE assetlist_context (" +
            ctxCols +
            "); CREATE TABLE selection_asset (assetlist_id INTEGER, asset_id INTEGER); "
            "PRAGMA user_version = " +
            std::to_string(d.schema) +
            "; INSERT INTO location_connections VALUES (1, 'file:///', 0); "
            "INSERT INTO container VALUES (4, NULL, 'Prepare parent', 0, NULL, 0); "
            "INSERT INTO container VALUES (5, NULL, 'Crates root', 0, NULL, 0); "
            "INSERT INTO container VALUES (20, 4, 'Prepare', 0, NULL, 0); "
            "INSERT INTO location_container VALUES (20, 20, 1);"))
    return false;
  const auto& tracks = m.library();
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (!run("INSERT INTO asset (id, name, artist, bpm, portable_id, file_name) VALUES (?, ?, ?, "
             "?, ?, ?)",
             {static_cast<int64_t>(i) + 1, t.title, t.artist.empty() ? Arg{} : Arg{t.artist}, t.bpm,
              "Music/" + t.title + ".mp3", t.title + ".mp3"}))
      return false;
  }
  // The crate tree: a row's parent is the nearest row above it one level up.
  const auto& panel = m.panel();
  std::vector<int64_t> parents{5};
  d.contexts.clear();
  for (size_t i = 0; i < panel.size(); ++i) {
    const auto& k = panel[i];
    if (notCrate(k)) continue;
    const int64_t id = CRATE0 + static_cast<int64_t>(i);
    parents.resize(static_cast<size_t>(std::min<int>(k.depth + 1, static_cast<int>(parents.size()))));
    if (!run("INSERT INTO container VALUES (?, ?, ?, ?, ?, ?)",
             {id, parents.back(), k.name, int64_t{k.smart ? 2 : 1}, static_cast<int64_t>(i),
              int64_t{k.expanded}}) ||
        !run("INSERT INTO location_container VALUES (?, ?, 1)", {id, id}) ||
        !listTable(listOf(id)) || !context(id, c.crate) ||
        !fillList(id, id, m.listOf(static_cast<int>(i))))
      return false;
    parents.push_back(id);
    d.contexts.insert(id);
  }
  int64_t favOrder = 0;
  for (size_t i = 0; i < panel.size(); ++i) {
    if (!panel[i].fav) continue;
    const int t = favTarget(panel, i);
    if (t >= 0 && !run("INSERT INTO alias_container (container_id, list_order) VALUES (?, ?)",
                       {CRATE0 + t, favOrder++}))
      return false;
  }
  if (!listTable("list_all") || !context(ALL, c.all) || !fillList(ALL, std::nullopt, tracks) ||
      !listTable("list_itunes") || !context(ITUNES, c.itunes) ||
      !fillList(ITUNES, std::nullopt, tracks) || !listTable("list_prepare") ||
      !context(PREPARE_CTX, c.prepare))
    return false;
  // Stems: a container under "Stems root" holding every track; its list is shown only when the
  // lists say the Stems list holds tracks (else the Stems row shows no list).
  if (!run("INSERT INTO container VALUES (?, 0, 'Stems root', 0, NULL, 0)", {STEMS_ROOT}) ||
      !run("INSERT INTO container VALUES (?, ?, 'Stems', 0, 0, 0)", {STEMS, STEMS_ROOT}) ||
      !run("INSERT INTO location_container VALUES (?, ?, 1)", {STEMS, STEMS}) ||
      !listTable("list_stems") || !context(STEMS_CTX, c.stems) ||
      !fillList(STEMS_CTX, STEMS, tracks))
    return false;
  // Serato's play history: a list of its own kind, active all along, which is never the list
  // shown.
  if (!listTable("list_history") || !context(HISTORY_CTX, c.history) ||
      !exec("INSERT INTO list_history (asset_id, list_order, is_visible) SELECT id, id - 1, 1 "
            "FROM asset WHERE id <= 3; UPDATE assetlist_context SET is_active = 1 WHERE id = " +
            std::to_string(HISTORY_CTX)))
    return false;
  return exec("COMMIT");
}

JS opt(const std::optional<int64_t>& v) { return v ? JS(static_cast<double>(*v)) : JS(); }

// One transaction: the difference between the last committed state and `s`.
bool commit(const Snap& s) {
  Db& d = state();
  const Snap before = d.last.value_or(Snap{});
  bool ok = exec("BEGIN");
  if (ok && s.active != before.active) {
    ok = run("UPDATE assetlist_context SET is_active = 0 WHERE id NOT IN (?, ?)", {PREPARE_CTX, HISTORY_CTX}) &&
         (!s.active || run("UPDATE assetlist_context SET is_active = 1 WHERE id = ?", {*s.active}));
  }
  if (ok && s.active && (s.sel != before.sel || s.active != before.active)) {
    ok = run("DELETE FROM selection_asset WHERE assetlist_id = ?", {*s.active}) &&
         (!s.sel || run("INSERT INTO selection_asset VALUES (?, ?)", {*s.active, *s.sel}));
  }
  if (ok && s.prep != before.prep) {
    ok = exec("DELETE FROM container_asset WHERE location_container_id = 20; DELETE FROM list_prepare");
    for (size_t i = 0; ok && i < s.prep.size(); ++i) {
      ok = run("INSERT INTO container_asset (asset_id, location_container_id, list_order) VALUES "
               "(?, 20, ?)",
               {s.prep[i], static_cast<int64_t>(i)}) &&
           run("INSERT INTO list_prepare (asset_id, list_order, is_visible, container_asset_id) "
               "VALUES (?, ?, 1, ?)",
               {s.prep[i], static_cast<int64_t>(i), sqlite3_last_insert_rowid(d.db)});
    }
  }
  if (ok && (s.prepShown != before.prepShown || s.prep.empty() != before.prep.empty()))
    ok = run("UPDATE assetlist_context SET is_active = ? WHERE id = ?",
             {int64_t{s.prepShown && !s.prep.empty()}, PREPARE_CTX});
  if (ok && s.prepSel != before.prepSel)
    ok = run("DELETE FROM selection_asset WHERE assetlist_id = ?", {PREPARE_CTX}) &&
         (!s.prepSel || run("INSERT INTO selection_asset VALUES (?, ?)", {PREPARE_CTX, *s.prepSel}));
  if (ok && s.expanded != before.expanded) {
    ok = exec("UPDATE container SET expanded = 0 WHERE id >= 100");
    for (int r : s.expanded)
      ok = ok && run("UPDATE container SET expanded = 1 WHERE id = ?", {CRATE0 + r});
  }
  if (ok && (s.search != before.search || s.visible != before.visible ||
             (!s.search.empty() && s.active != before.active))) {
    for (int64_t ctx : {before.active.value_or(0), s.active.value_or(0)}) {
      if (!ok || ctx == 0) continue;
      ok = run("UPDATE \"" + listOf(ctx) + "\" SET is_visible = 1 WHERE is_visible = 0");
      if (d.schema >= 203)
        ok = ok && run("UPDATE assetlist_context SET filter_raw_text = NULL WHERE id = ?", {ctx});
    }
    if (ok && s.active && !s.search.empty()) {
      ok = run("UPDATE \"" + listOf(*s.active) + "\" SET is_visible = 0");
      for (int64_t a : s.visible)
        ok = ok && run("UPDATE \"" + listOf(*s.active) + "\" SET is_visible = 1 WHERE asset_id = ?", {a});
      if (d.schema >= 203)
        ok = ok && run("UPDATE assetlist_context SET filter_raw_text = ? WHERE id = ?",
                       {s.search, *s.active});
    }
  }
  ok = ok && exec("COMMIT");
  if (!ok) {
    exec("ROLLBACK");
    emit("dbError", {{"why", JS(d.error)}});
    return false;
  }
  d.last = s;
  emit("commit", {{"active", opt(s.active)}, {"sel", opt(s.sel)}, {"prep", opt(s.prepSel)},
                  {"search", JS(s.search)}});
  return true;
}

void close() {
  Db& d = state();
  if (d.db) sqlite3_close(d.db);
  d.db = nullptr;
}

bool open(const std::string& file) {
  Db& d = state();
  if (sqlite3_open_v2(file.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    d.error = d.db ? sqlite3_errmsg(d.db) : "open";
    close();
    return false;
  }
  // Serato's writes wait for the core's reads.
  sqlite3_busy_timeout(d.db, 5000);
  return true;
}

Word dbWord("db", [](std::string_view rest) {
  const std::string_view line = rest;
  Db& d = state();
  const std::string_view w = word(rest);
  long n = 0;
  if (w == "lag" && integer(rest, 0, 60000, n)) {
    d.lagMs = static_cast<int>(n);
  } else if (w == "frozen" && (rest == "0" || rest == "1")) {
    d.frozen = rest == "1";
    if (!d.frozen && d.db && d.latest && d.latest != d.last) commit(*d.latest);
  } else if (w == "replace" && d.db) {
    close();
    std::error_code ec;
    const std::string next = d.file + ".next";
    std::filesystem::remove(next, ec);
    if (!std::filesystem::copy_file(d.file, next, ec) || (std::filesystem::rename(next, d.file, ec), ec) ||
        !open(d.file))
      return error(line, "db replace: " + (ec ? ec.message() : d.error));
    emit("dbReplaced");
  } else if (w == "off") {
    close();
  } else if ((w == "202" || w == "203")) {
    close();
    d.schema = w == "202" ? 202 : 203;
    d.file = rest.empty() ? home() + "/Library/Application Support/Serato/Library/master.sqlite"
                          : std::string(rest);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(d.file).parent_path(), ec);
    std::filesystem::remove(d.file, ec);
    d.last.reset();
    d.latest.reset();
    if (!open(d.file) || !create()) {
      const std::string why = d.error;
      close();
      return error(line, "db: " + why);
    }
    const Snap s = snap();
    d.latest = s;
    if (!commit(s)) return;
    emit("db", {{"file", JS(d.file)}, {"schema", JS(d.schema)}});
  } else {
    error(line, "db 202|203 [FILE] | lag MS | frozen 0|1 | replace | off");
  }
});

QuitHook closeDb(10, [] { close(); });

}  // namespace

void dbChanged() {
  Db& d = state();
  if (!d.db) return;
  Snap s = snap();
  if (d.latest && s == *d.latest) return;
  d.latest = s;
  Queue::main().asyncAfter(std::chrono::milliseconds(d.lagMs), [s = std::move(s)] {
    Db& db = state();
    if (!db.db || db.frozen || (db.last && *db.last == s)) return;
    commit(s);
  });
}

}  // namespace marovek::sim

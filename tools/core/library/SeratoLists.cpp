// The Prepare and Stems lists, the active list, track lists in Serato's display order and the
// Prepare list.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/Text.h"
#include "tools/core/library/SeratoDB.h"
#include "tools/core/library/SeratoRows.h"

namespace marovek {

namespace {

using serato::col;
using serato::text;

// The columns every track query selects, in this order, after any sort keys.
constexpr const char* TRACK_COLUMNS =
    "s.name t, s.artist ar, s.bpm b, s.key k, s.comments c, s.dj_recently_played p, "
    "s.is_missing miss, s.portable_id path, s.file_name fn";

// One sort value of a row, ready for many comparisons.
struct Key {
  // Empty stands for NULL and for empty text alike. Int fills both n and d, so it can meet a Real
  // through d; Other takes its order from the text of v.
  enum Kind : uint8_t { Empty, Int, Real, Other } kind = Empty;
  int64_t n = 0;
  double d = 0;
  std::optional<SeratoDB::Value> v;
  // Built at the first textual comparison and then kept, because a sort meets the same key many
  // times. Keys that only meet numbers or empties never pay for it.
  mutable std::optional<serato::NaturalKey> nat;

  const serato::NaturalKey& natural() const {
    if (!nat) nat = serato::naturalKey(SeratoDB::jsString(v ? &*v : nullptr));
    return *nat;
  }
};

// NULL and empty text both give the default Empty key, with v left unset. The value is moved into
// the key last, since the pointers tested before it look into v.
Key keyOf(std::optional<SeratoDB::Value> v) {
  Key k;
  if (!v) return k;
  if (const auto* n = std::get_if<int64_t>(&*v)) {
    k.kind = Key::Int;
    k.n = *n;
    k.d = double(*n);
  } else if (const auto* d = std::get_if<double>(&*v)) {
    k.kind = Key::Real;
    k.d = *d;
  } else if (const auto* s = std::get_if<std::string>(&*v); s && s->empty()) {
    return k;
  } else {
    k.kind = Key::Other;
  }
  k.v = std::move(v);
  return k;
}

// Gives -1, 0 or 1 for ascending order, with empty keys after all others. The caller turns the
// sign for a descending term, so there the empties come first.
int compareKeys(const Key& a, const Key& b) {
  if (a.kind == Key::Empty || b.kind == Key::Empty)
    return a.kind == b.kind ? 0 : (a.kind == Key::Empty ? 1 : -1);
  // Two integers compare as integers: as doubles, 9007199254740992 and 9007199254740993 would
  // count as equal.
  if (a.kind == Key::Int && b.kind == Key::Int) return a.n < b.n ? -1 : (b.n < a.n ? 1 : 0);
  if (a.kind != Key::Other && b.kind != Key::Other) return a.d < b.d ? -1 : (b.d < a.d ? 1 : 0);
  // At least one side is text or a blob here, so both are compared by their natural keys; a number
  // takes part through its jsString text.
  return serato::compare(a.natural(), b.natural());
}

}  // namespace

namespace {

// A text column into `out`, reusing its storage; anything but text reads as empty.
void textInto(sqlite3_stmt* st, int c, std::string& out) {
  out.clear();
  if (sqlite3_column_type(st, c) != SQLITE_TEXT) return;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  // Asked after sqlite3_column_text, so that the length is that of the UTF-8 text p points to.
  const int n = sqlite3_column_bytes(st, c);
  if (!p || n <= 0) return;
  std::string_view s(p, size_t(n));
  // Text ends at its first NUL byte, even when SQLite stores more: the five bytes "ab", NUL, "cd"
  // read as "ab".
  if (const void* nul = std::memchr(p, 0, size_t(n)))
    s = s.substr(0, size_t(static_cast<const char*>(nul) - p));
  if (serato::validUtf8(s)) out.assign(s);
  else out = sanitizeUtf8(s);
}

// A column that gives no integer, such as NULL, counts as false.
bool flagAt(sqlite3_stmt* st, int c) {
  const auto v = serato::column(st, c);
  const auto n = SeratoDB::i(v ? &*v : nullptr);
  return n && *n != 0;
}

// The columns of TRACK_COLUMNS from `at` on into `t`; its strings keep their storage.
void trackAt(sqlite3_stmt* st, int at, SeratoDB::Track& t, std::string& scratch) {
  // The offsets from here on follow the order of TRACK_COLUMNS, from name at 0 to file_name at 8;
  // a change to that list must be made here too.
  textInto(st, at, t.t);
  textInto(st, at + 1, t.ar);
  if (sqlite3_column_type(st, at + 2) == SQLITE_TEXT) {
    textInto(st, at + 2, t.b);
  } else {
    // A BPM not stored as text is written out by jsString. NULL must clear the field, because a
    // reused track still holds the previous row's BPM.
    const auto b = serato::column(st, at + 2);
    t.b = b ? SeratoDB::jsString(&*b) : std::string();
  }
  textInto(st, at + 3, t.k);
  textInto(st, at + 4, t.c);
  t.p = flagAt(st, at + 5);
  t.miss = flagAt(st, at + 6);
  textInto(st, at + 7, scratch);
  t.path.assign(1, '/');
  t.path += scratch;
  if (t.t.empty()) {
    textInto(st, at + 8, scratch);
    // Only the last extension goes: "a.b.mp3" gives "a.b", and a name without a dot is taken
    // whole.
    const size_t dot = scratch.rfind('.');
    t.t.assign(scratch, 0, dot == std::string::npos ? scratch.size() : dot);
  }
}

}  // namespace

// With sort terms, all rows are held in memory, sorted and then handed on; without them, rows
// stream in the statement's order. `order` needs at least `keys` entries, since entry k gives the
// direction of column k.
void SeratoDB::readTracks(const std::string& sql, size_t keys, const std::vector<SortTerm>* order,
                          const TrackSink& each) {
  // Columns: a, lo, k0 … k(keys-1), then TRACK_COLUMNS.
  const int at = int(2 + keys);
  std::string scratch;
  if (!order || keys == 0) {
    // In the statement's own order: each row goes on as it is stepped.
    Track t;
    // Counts the rows handed on, so a row without list_order gets its 1-based position.
    int64_t k = 0;
    // Written with this-> because the parameter `each` hides the member function of the same name.
    this->each(sql, {}, [&](sqlite3_stmt* st) {
      const auto a = serato::column(st, 0);
      t.a = i(a ? &*a : nullptr).value_or(0);
      const auto lo = serato::column(st, 1);
      const auto n = i(lo ? &*lo : nullptr);
      trackAt(st, at, t, scratch);
      ++k;
      t.num = n.has_value();
      t.n = n ? *n : k;
      each(t);
    });
    return;
  }
  struct Raw {
    Track t;
    std::optional<int64_t> lo;
  };
  std::vector<Raw> rows;
  // One flat array for all rows: the keys of row x start at x * keys. With 2 keys, row 3 owns
  // entries 6 and 7, so every row must push exactly `keys` values.
  std::vector<Key> sortKeys;
  this->each(sql, {}, [&](sqlite3_stmt* st) {
    Raw r;
    const auto a = serato::column(st, 0);
    r.t.a = i(a ? &*a : nullptr).value_or(0);
    const auto lo = serato::column(st, 1);
    r.lo = i(lo ? &*lo : nullptr);
    for (size_t k = 0; k < keys; ++k) sortKeys.push_back(keyOf(serato::column(st, int(2 + k))));
    trackAt(st, at, r.t, scratch);
    rows.push_back(std::move(r));
  });
  // Positions are sorted instead of the rows, so rows and sortKeys keep matching indexes and no
  // track is moved.
  std::vector<size_t> pos(rows.size());
  std::iota(pos.begin(), pos.end(), size_t{0});
  // Stable, so rows equal in every term keep the order in which SQLite returned them.
  std::stable_sort(pos.begin(), pos.end(), [&](size_t x, size_t y) {
    for (size_t k = 0; k < keys; ++k) {
      const int c = compareKeys(sortKeys[x * keys + k], sortKeys[y * keys + k]);
      if (c != 0) return (*order)[k].desc ? c > 0 : c < 0;
    }
    return false;
  });
  for (size_t k = 0; k < pos.size(); ++k) {
    Raw& r = rows[pos[k]];
    r.t.num = r.lo.has_value();
    // Numbered after the sort, so the substitute position is the one in the displayed order.
    r.t.n = r.lo ? *r.lo : int64_t(k) + 1;
    each(r.t);
  }
}

// Judges a list by a single joined row, whichever SQLite returns first. A table with no such row
// gives false.
bool SeratoDB::firstRowIn(const std::string& table, const std::set<int64_t>& locationContainers) {
  const auto r = get("SELECT container_asset.location_container_id l FROM " + quoted(table) +
                     " x JOIN container_asset ON container_asset.id = x.container_asset_id LIMIT 1");
  const auto l = r ? i(*r, "l") : std::nullopt;
  return l && locationContainers.count(*l);
}

bool SeratoDB::hasRows(const std::string& table) {
  return get("SELECT container_asset_id FROM " + quoted(table) + " LIMIT 1").has_value();
}

std::optional<int64_t> SeratoDB::selected(int64_t ctx) {
  const auto r = get("SELECT asset_id a FROM selection_asset WHERE assetlist_id = ? LIMIT 1", {ctx});
  return r ? i(*r, "a") : std::nullopt;
}

std::optional<int64_t> SeratoDB::prepareContainer() {
  const auto r = get("SELECT id FROM container WHERE parent_id = 4 ORDER BY id LIMIT 1");
  return r ? i(*r, "id") : std::nullopt;
}

std::optional<SeratoDB::Context> SeratoDB::activeContextIn(int64_t Types::*type,
                                                          const std::vector<Row>& containers) {
  std::set<int64_t> lcs;
  for (const Row& r : containers)
    if (const auto id = i(r, "id")) lcs.insert(*id);
  // Without location containers no list could match, so the contexts need not be read.
  if (lcs.empty()) return std::nullopt;
  const int64_t code = ty().*type;
  for (const Row& r : all("SELECT id, source_table t, sort_index i FROM assetlist_context WHERE "
                          "is_active = 1 AND source_type = ?",
                          {code})) {
    const auto id = i(r, "id");
    const auto t = text(r, "t");
    // The first context that passes wins. A NULL sort index becomes an empty string, which
    // eachTrack then looks up as an index name.
    if (id && t && firstRowIn(*t, lcs)) return Context{*id, *t, text(r, "i").value_or("")};
  }
  return std::nullopt;
}

std::optional<SeratoDB::Context> SeratoDB::prepareContext() {
  const auto box = prepareContainer();
  if (!box) return std::nullopt;
  const auto containers = all("SELECT id FROM location_container WHERE container_id = ?", {*box});
  return activeContextIn(&Types::prepare, containers);
}

std::optional<int64_t> SeratoDB::stemsContext() {
  const auto root = get("SELECT id FROM container WHERE name = 'Stems root' AND parent_id = 0 LIMIT 1");
  // When the root is not found by name, id 9 is taken in its place.
  const int64_t stems = (root ? i(*root, "id") : std::nullopt).value_or(9);
  const auto containers = all("SELECT lc.id FROM location_container lc JOIN container c ON c.id = "
                              "lc.container_id WHERE c.parent_id = ?",
                              {stems});
  const auto ctx = activeContextIn(&Types::stems, containers);
  return ctx ? std::optional<int64_t>(ctx->id) : std::nullopt;
}

std::optional<SeratoDB::Active> SeratoDB::active() {
  // Declared before the first statement so that it notes the failure count at the start; its
  // destructor then sets lastFailed if any statement up to the return failed.
  const Question question{*this};
  const auto prep = prepareContext();
  const auto stems = stemsContext();
  const Types& types = ty();
  std::vector<Row> rows;
  for (Row& r : all("SELECT id, source_type st, source_table t, sort_index i FROM "
                    "assetlist_context WHERE is_active = 1 ORDER BY id"))
    if (!types.history.count(i(r, "st").value_or(-1))) rows.push_back(std::move(r));
  std::optional<Active> list, stemsList;
  for (const Row& r : rows) {
    const auto id = i(r, "id");
    const auto t = text(r, "t");
    // Passes over the Prepare list, which prepare() answers for, and any list whose table has no
    // rows.
    if (!id || !t || (prep && prep->id == *id) || !hasRows(*t)) continue;
    Active a;
    a.ctx = *id;
    a.table = *t;
    a.index = text(r, "i").value_or("");
    a.sel = selected(*id);
    if (stems && *stems == *id) {
      a.kind = "stems";
      stemsList = std::move(a);
      // Stems is kept apart and never reaches `list`, so it is returned only when no other list
      // qualifies.
      continue;
    }
    const int64_t st = i(r, "st").value_or(0);
    a.kind = st == types.all                ? "all"
             : st == types.itunes           ? "itunes"
             : types.crate.count(st) ? "crate"
                                            : "other";
    if (a.kind == "crate") {
      Which w = whichContainer({a.ctx, a.table, a.index});
      a.container = w.container;
      a.candidates = std::move(w.candidates);
    }
    // Rows come in ascending id and each one replaces the last: with contexts 3 and 8 both
    // qualifying, 8 is returned.
    list = std::move(a);
  }
  return list ? list : stemsList;
}

// Unlike active(), this also counts the Prepare and Stems lists; only history lists and those
// without rows are left out.
int64_t SeratoDB::activeCount() {
  const Types& types = ty();
  int64_t n = 0;
  for (const Row& r :
       all("SELECT source_type st, source_table t FROM assetlist_context WHERE is_active = 1")) {
    const auto t = text(r, "t");
    if (!types.history.count(i(r, "st").value_or(-1)) && t && hasRows(*t)) ++n;
  }
  return n;
}

std::vector<SeratoDB::Track> SeratoDB::tracks(const std::string& table, const std::string& index) {
  std::vector<Track> out;
  // The copy is needed: the track handed in may be reused for the next row.
  eachTrack(table, index, [&](const Track& t) { out.push_back(t); });
  return out;
}

void SeratoDB::eachTrack(const std::string& table, const std::string& index,
                         const TrackSink& each) {
  const Question question{*this};
  const auto r = get("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
  // An unknown index gives empty SQL, from which sortTerms falls back to list_order ascending.
  const std::string sql = r ? text(*r, "sql").value_or("") : std::string();
  // An index built with Serato's collation already holds the rows in display order, so SQLite
  // reads through it. Other lists are sorted in memory by readTracks.
  if (sql.find("serato_asset_string_comparator") != std::string::npos)
    return tracksByIndex(table, index, sql, each);

  struct Term {
    std::string expr;
    bool desc;
  };
  std::vector<Term> terms;
  const std::vector<SortTerm> read = sortTerms(sql);
  const bool mapped = std::any_of(read.begin(), read.end(),
                                  [](const SortTerm& t) { return t.col == "primary_sort"; });
  std::optional<Row> settings;
  std::set<std::string> assetColumns;
  if (mapped) {
    settings = get(
        "SELECT primary_sort_column p, is_primary_sort_ascending pa, secondary_sort_column s, "
        "is_secondary_sort_ascending sa, fallback_1_sort_column f1, fallback_2_sort_column f2, "
        "fallback_3_sort_column f3, fallback_4_sort_column f4, fallback_5_sort_column f5, "
        "fallback_6_sort_column f6 FROM assetlist_context WHERE source_table = ? ORDER BY id DESC "
        "LIMIT 1",
        {table});
    // The sort settings hold column names as data. Checking them against the real columns of asset
    // lets only existing names into the SQL.
    if (settings)
      for (const Row& c : all("PRAGMA table_info(asset)"))
        if (auto name = text(c, "name")) assetColumns.insert(std::move(*name));
  }
  for (const SortTerm& t : read) {
    static const std::map<std::string, std::string> SERATO5 = {
        {"primary_sort", "p"},     {"secondary_sort", "s"},  {"fallback_1_sort", "f1"},
        {"fallback_2_sort", "f2"}, {"fallback_3_sort", "f3"}, {"fallback_4_sort", "f4"},
        {"fallback_5_sort", "f5"}, {"fallback_6_sort", "f6"}};
    const auto m = SERATO5.find(t.col);
    // Ordinary columns, and every term when the table has no context row, are read from the list
    // table under their own name.
    if (!settings || m == SERATO5.end()) {
      terms.push_back({"x." + quoted(t.col), t.desc});
      continue;
    }
    // The asset column that the context's sort settings name, with their direction.
    const auto named = text(*settings, m->second.c_str());
    // Skips just this term; naming a column that asset lacks would keep the whole statement from
    // preparing.
    if (!named || named->empty() || !assetColumns.count(*named)) continue;
    // Mapped terms take no direction from the index. Primary and secondary descend only when their
    // setting is exactly 0, so NULL means ascending, as do the fallbacks.
    bool desc = false;
    if (m->second == "p") desc = i(*settings, "pa") == 0;
    if (m->second == "s") desc = i(*settings, "sa") == 0;
    // Tracks without a title sort by file name, in line with the title trackAt gives them.
    terms.push_back({*named == "name" ? "COALESCE(NULLIF(s.\"name\", ''), s.\"file_name\")"
                                      : "s." + quoted(*named),
                     desc});
  }
  // Reached when every mapped term was skipped; the query then still has one key to sort by.
  if (terms.empty()) terms.push_back({"x.\"list_order\"", false});
  std::string q = "SELECT x.asset_id a, x.list_order lo, ";
  std::vector<SortTerm> order;
  for (size_t k = 0; k < terms.size(); ++k) {
    q += terms[k].expr + " k" + std::to_string(k) + ", ";
    // Only the direction matters here: readTracks finds each key by its position, k0 being the
    // third column, so the name stays empty.
    order.push_back({"", terms[k].desc});
  }
  q += TRACK_COLUMNS;
  q += " FROM " + quoted(table) + " x JOIN asset s ON s.id = x.asset_id WHERE x.is_visible = 1";
  readTracks(q, terms.size(), &order, each);
}

void SeratoDB::tracksByIndex(const std::string& table, const std::string& index,
                             const std::string& sql, const TrackSink& each) {
  std::string order;
  for (const std::string& t : orderTerms(sql)) order += (order.empty() ? "" : ", ") + t;
  if (order.empty()) order = "x.list_order ASC";
  std::string from = quoted(table) + " x";
  // INDEXED BY makes the statement fail to prepare if SQLite cannot use that index, so it is left
  // out for the fallback order. Parsed terms carry quoted names, so they never equal that unquoted
  // text.
  if (!index.empty() && order != "x.list_order ASC") from += " INDEXED BY " + quoted(index);
  const std::string q = std::string("SELECT x.asset_id a, x.list_order lo, ") + TRACK_COLUMNS +
                        " FROM " + from +
                        " JOIN asset s ON s.id = x.asset_id WHERE x.is_visible = 1 ORDER BY " +
                        order;
  // The counter runs on for the whole thread, so only its change across this one read tells
  // whether the collation was called.
  const uint64_t before = seratoCompareCalls;
  readTracks(q, 0, nullptr, each);
  // The collation ran: SQLite sorted with it instead of reading the index in order.
  orderApprox = seratoCompareCalls != before;
}

SeratoDB::Prepare SeratoDB::prepare() {
  const Question question{*this};
  Prepare out;
  // An active Prepare context gives the tracks as Serato sorts them. Otherwise they come from the
  // container's memberships, and sel and ctx stay empty.
  if (const auto ctx = prepareContext()) {
    out.sel = selected(ctx->id);
    out.tracks = tracks(ctx->t, ctx->index);
    out.ctx = ctx->id;
    return out;
  }
  const auto box = prepareContainer();
  if (!box) return out;
  // A scan of every membership, as for crateSize: once per change of the database.
  const std::vector<Row> rows = allUnchanged(
      "SELECT s.id a, s.name t, s.artist ar, s.bpm b, s.key k, s.comments c, s.dj_recently_played "
      "p, s.is_missing miss, s.portable_id path\nFROM container_asset ca JOIN location_container "
      "lc ON lc.id = ca.location_container_id JOIN asset s ON s.id = ca.asset_id\nWHERE "
      "lc.container_id = ? ORDER BY ca.list_order",
      {*box});
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& r = rows[k];
    Track t;
    t.a = i(r, "a").value_or(0);
    // The rows are already in list_order, so numbering by position closes gaps: 2, 5, 9 become 1,
    // 2, 3.
    t.n = int64_t(k) + 1;
    t.num = true;
    t.t = text(r, "t").value_or("");
    t.ar = text(r, "ar").value_or("");
    t.k = text(r, "k").value_or("");
    t.c = text(r, "c").value_or("");
    t.b = jsString(col(r, "b"));
    t.p = i(r, "p").value_or(0) != 0;
    t.miss = i(r, "miss").value_or(0) != 0;
    t.path = "/" + text(r, "path").value_or("");
    out.tracks.push_back(std::move(t));
  }
  return out;
}

}  // namespace marovek

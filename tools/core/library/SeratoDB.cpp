/*
 * Reads the library database over a read-only SQLite connection. Queries go through each(), which
 * runs a prepared statement kept by its SQL text; all() collects its rows into maps and get()
 * takes the first. An empty answer and a failed read look alike in the result, so lastFailed tells
 * them apart for the latest query while failures keeps a running count. Two caches rest on
 * SQLite's own counters: query results on data_version and table shapes on schema_version. The
 * collation registered in init() lets SQL sort with the same order as natural().
 */
#include "tools/core/library/SeratoDB.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/Text.h"
#include "tools/core/library/Collation.h"
#include "tools/core/library/SeratoRows.h"

namespace marovek {

// ty() looks these up with at(), which throws on a missing key, so both entries must be present.
const std::map<int64_t, SeratoDB::Types> SeratoDB::TYPES = {
    {202, {6, {5, 7}, 1, {9}, 5, 7}},
    {203, {7, {6, 8}, 1, {9, 10}, 6, 8}},
};

std::string SeratoDB::file() {
  // Read at each call, so a changed HOME (tests) is followed.
  const char* home = std::getenv("HOME");
  // An unset HOME counts as empty, since a std::string cannot be built from a null pointer.
  return std::string(home ? home : "") +
         "/Library/Application Support/Serato/Library/master.sqlite";
}

std::shared_ptr<SeratoDB> SeratoDB::init(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  // SQLite can hand back a handle even when opening fails; d owns it by then, and its destructor
  // closes it. With SQLITE_OPEN_NOMUTEX the connection has no lock of its own, so two threads must
  // not use it at once.
  std::shared_ptr<SeratoDB> d(new SeratoDB());
  // Read-only: never creates, writes or changes the file.
  if (sqlite3_open_v2(file.c_str(), &d->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  // Statements that name this collation fail to prepare unless it is registered on the connection
  // first.
  sqlite3_create_collation_v2(d->db, "serato_asset_string_comparator", SQLITE_UTF8, nullptr,
                              &SeratoDB::seratoCompare, nullptr);
  const auto r = d->get("PRAGMA user_version");
  d->schema = r ? i(*r, "user_version").value_or(0) : 0;
  d->inode_ = inode(file);
  return d;
}

SeratoDB::~SeratoDB() { close(); }

void SeratoDB::close() {
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
  // unfinalized. Clearing prep and db makes a second call do nothing.
  for (auto& [sql, st] : prep) sqlite3_finalize(st);
  prep.clear();
  if (db) sqlite3_close(db);
  db = nullptr;
}

uint64_t SeratoDB::inode(const std::string& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

sqlite3_stmt* SeratoDB::statement(const std::string& sql) {
  if (auto it = prep.find(sql); it != prep.end()) return it->second;
  if (!db) return nullptr;
  sqlite3_stmt* st = nullptr;
  // The low byte of a result is its primary code, so the extended code 517 counts as 5,
  // SQLITE_BUSY, in the test below.
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK || !st) {
    if (st) sqlite3_finalize(st);
    // A missing table or column is an empty answer; a busy or damaged file could not be read.
    lastFailed = (rc & 0xff) != SQLITE_ERROR;
    failures += lastFailed;
    return nullptr;
  }
  prep.emplace(sql, st);
  return st;
}

bool SeratoDB::each(const std::string& sql, const std::vector<Arg>& args,
                    const std::function<void(sqlite3_stmt*)>& onRow) {
  // Cleared per query, so callers must read it before running another. onRow must not run the same
  // SQL again: it would get this very statement and reset it mid-read.
  lastFailed = false;
  sqlite3_stmt* st = statement(sql);
  if (!st) return false;
  // A statement must be reset before it is bound again, and a reset keeps the old values, so they
  // are cleared separately. Parameters left without an argument are then NULL.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  for (size_t k = 0; k < args.size(); ++k) {
    const int at = int(k + 1);
    if (const auto* n = std::get_if<int64_t>(&args[k])) {
      sqlite3_bind_int64(st, at, *n);
    } else if (const auto* s = std::get_if<std::string>(&args[k])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the argument need not outlive the
      // call.
      sqlite3_bind_text64(st, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      sqlite3_bind_null(st, at);
    }
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
  // Rows read before an error have already reached onRow, so a failed query may have delivered
  // part of its answer.
  lastFailed = rc != SQLITE_DONE;
  failures += lastFailed;
  // Resetting ends the statement's read, so it does not hold a lock on the file until its next
  // use.
  sqlite3_reset(st);
  // True means the statement could be run, even if stepping failed; lastFailed has the outcome.
  return true;
}

std::vector<SeratoDB::Row> SeratoDB::all(const std::string& sql, const std::vector<Arg>& args) {
  std::vector<Row> rows;
  each(sql, args, [&](sqlite3_stmt* st) {
    Row r;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      std::optional<Value> v = serato::column(st, c);
      const char* name = sqlite3_column_name(st, c);
      if (!name) continue;
      // A column without a value gets no entry, so lookups treat it like a missing column. It also
      // leaves an earlier column of the same name in place.
      if (v) r.insert_or_assign(name, std::move(*v));  // of two same-named columns the later wins
    }
    rows.push_back(std::move(r));
  });
  return rows;
}

std::optional<SeratoDB::Row> SeratoDB::get(const std::string& sql, const std::vector<Arg>& args) {
  // The whole result is read before the first row is taken, so queries with many rows should carry
  // a LIMIT.
  std::vector<Row> rows = all(sql, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<SeratoDB::Row> SeratoDB::allUnchanged(const std::string& sql,
                                                 const std::vector<Arg>& args) {
  // data_version moves with every commit of another connection, and this one never writes:
  // while it stays, every query gives the same rows.
  const auto v = get("PRAGMA data_version");
  const auto at = v ? i(*v, "data_version") : std::nullopt;
  // Without a readable version nothing shows whether kept rows are still current, so the cache is
  // bypassed.
  if (!at || lastFailed) return all(sql, args);
  // The version is read before the query. If a commit lands between the two, newer rows are kept
  // under the old version and dropped at the next call.
  if (at != unchangedAt) {
    unchanged.clear();
    unchangedAt = at;
  }
  // A NUL and a type letter precede each argument, so the integer 5 ("i5") and the text "5" ("t5")
  // have separate entries.
  std::string key = sql;
  for (const Arg& a : args) {
    key.push_back('\0');
    if (const auto* n = std::get_if<int64_t>(&a)) key.append("i").append(std::to_string(*n));
    else if (const auto* s = std::get_if<std::string>(&a)) key.append("t").append(*s);
    else key.append("n");  // bound as NULL
  }
  if (auto it = unchanged.find(key); it != unchanged.end()) return it->second;
  std::vector<Row> rows = all(sql, args);
  if (!lastFailed) unchanged.emplace(std::move(key), rows);
  return rows;
}

const SeratoDB::Types& SeratoDB::ty() {
  // A known major version settles the choice without a query. Otherwise the active context with
  // the lowest id decides, and 202 is the answer when its table is missing or has the older shape.
  if (seratoMajor) return TYPES.at(*seratoMajor > 4 ? 203 : 202);
  const auto r = get("SELECT source_table t FROM assetlist_context WHERE is_active = 1 ORDER BY id LIMIT 1");
  if (r) {
    const auto it = r->find("t");
    if (it != r->end())
      if (const auto* t = std::get_if<std::string>(&it->second); t && v5(*t)) return TYPES.at(203);
  }
  return TYPES.at(202);
}

bool SeratoDB::v5(const std::string& table) {
  const auto s = get("PRAGMA schema_version");
  const int64_t at = s ? i(*s, "schema_version").value_or(0) : 0;
  if (at != tablesAt) {
    tablesAt = at;
    tableV5.clear();
  }
  if (auto it = tableV5.find(table); it != tableV5.end()) return it->second;
  const Question question{*this};
  bool has = false;
  for (const Row& r : all("PRAGMA table_info(" + quoted(table) + ")")) {
    const auto it = r.find("name");
    if (it != r.end() && std::get_if<std::string>(&it->second) &&
        std::get<std::string>(it->second) == "primary_sort")
      has = true;
  }
  // A shape read cut short is not kept: it would stand for Serato 4's until the schema changes.
  if (!question.failed()) tableV5[table] = has;
  return has;
}

int64_t SeratoDB::version() {
  // Values are comparable within one connection only; 0 stands for a version that could not be
  // read.
  const auto r = get("PRAGMA data_version");
  return r ? i(*r, "data_version").value_or(0) : 0;
}

std::string SeratoDB::cleanName(const std::optional<std::string>& text) {
  if (!text) return std::string();
  const std::string& s = *text;
  for (int32_t k = 0; k < int32_t(s.size());) {
    // The macro moves k past the character, so its start is saved for the cut. "Set" followed by
    // U+F0001 gives "Set". Malformed bytes decode as U+FFFD, below the limit, and stay in the
    // name.
    const int32_t at = k;
    UChar32 c;
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), k, int32_t(s.size()), c);
    if (c > 0xEFFFF) return s.substr(0, size_t(at));
  }
  return s;
}

std::optional<int64_t> SeratoDB::i(const Value* v) {
  if (!v) return std::nullopt;
  if (const auto* n = std::get_if<int64_t>(v)) return *n;
  if (const auto* d = std::get_if<double>(v)) {
    // Not a number, infinite or outside the 64-bit range: no integer.
    if (!std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
      return std::nullopt;
    // Fractions are dropped towards zero: 3.7 gives 3 and -3.7 gives -3. The upper bound above is
    // exclusive because 2^63 itself does not fit in an int64_t.
    return int64_t(*d);
  }
  return std::nullopt;
}

std::optional<int64_t> SeratoDB::i(const Row& row, const std::string& col) {
  const auto it = row.find(col);
  return it == row.end() ? std::nullopt : i(&it->second);
}

std::string SeratoDB::jsString(const Value* v) {
  if (!v) return std::string();
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* n = std::get_if<int64_t>(v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(v)) {
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d > 0 ? "Infinity" : "-Infinity";
    // Whole values print without a fraction, so 3.0 gives "3"; the limit keeps the cast well
    // inside 64 bits.
    if (std::trunc(*d) == *d && std::fabs(*d) < 1e15) return std::to_string(int64_t(*d));
    char buf[64];
    // to_chars writes the shortest text that reads back as the same double, which fits easily in
    // 64 bytes.
    const auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return std::string();
}

int SeratoDB::natural(std::string_view a, std::string_view b) {
  const int r = Library::lcNumeric(a, b);
  if (r == 0) return 0;
  return serato::tieBreak(r, serato::leadRun(a), serato::leadRun(b));
}

int SeratoDB::seratoCompare(void*, int la, const void* a, int lb, const void* b) {
  ++seratoCompareCalls;
  // SQLite passes lengths and no promise of a closing NUL, so the views are built from both; a
  // null or empty side compares as empty text.
  const std::string_view x = a && la > 0 ? std::string_view(static_cast<const char*>(a), size_t(la))
                                         : std::string_view();
  const std::string_view y = b && lb > 0 ? std::string_view(static_cast<const char*>(b), size_t(lb))
                                         : std::string_view();
  const bool okX = serato::validUtf8(x), okY = serato::validUtf8(y);
  if (okX && okY) return natural(x, y);
  // Both branches give a std::string so the types agree, and these temporaries live until
  // natural() has returned.
  return natural(okX ? std::string(x) : sanitizeUtf8(x), okY ? std::string(y) : sanitizeUtf8(y));
}

std::string SeratoDB::quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace marovek

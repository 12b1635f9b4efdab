// The SQLite library reader: opening read-only, statements and values, Serato's string order,
// and the answers on libraries changed into every edge case (dead locations, loops in the
// parent links, very deep nesting, hostile names, lists of every kind).
#include "tools/core/library/SeratoDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "tests/tools/core/library/SeratoTestUtil.h"

namespace marovek {
namespace {

using test::Scratch;

std::vector<int64_t> assetIds(const std::vector<SeratoDB::Track>& tracks) {
  std::vector<int64_t> out;
  for (const auto& t : tracks) out.push_back(t.a);
  return out;
}

std::vector<int64_t> panelIds(SeratoDB& db) {
  std::vector<int64_t> out;
  for (const auto& c : db.panel()) out.push_back(c.id);
  return out;
}

const std::vector<int64_t> PANEL = {150, 110, 100, 102, 101, 120, 140, 141, 160};

TEST(SeratoDB, MissingFileIsNotCreated) {
  Scratch s("");
  const std::string f = s.dir() + "/master.sqlite";
  EXPECT_FALSE(SeratoDB::init(f));
  EXPECT_TRUE(std::filesystem::is_empty(s.dir()));
  EXPECT_EQ(SeratoDB::inode(f), 0u);
  // The default path follows HOME.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", s.dir().c_str(), 1);
  EXPECT_EQ(SeratoDB::file(), s.dir() + "/Library/Application Support/Serato/Library/master.sqlite");
  EXPECT_FALSE(SeratoDB::init());
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(s.dir()));
}

// Everything the navigator asks, once.
void askEverything(SeratoDB& db) {
  db.panel();
  db.panelSig();
  db.favorites();
  db.active();
  db.activeCount();
  db.prepare();
  db.version();
  for (const char* t : {"list_all", "list_deep", "list_house", "list_expr", "list_itunes"}) {
    db.tracks(t, std::string("idx_") + (t + 5));
    db.count(t);
    db.whichContainer({12, t, ""});
  }
}

TEST(SeratoDB, NeverChangesTheFile) {
  for (const char* home : {MASTER_202_HOME, MASTER_203_HOME}) {
    Scratch s(home);
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(s.dir()))
        names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    auto bytes = [&] {
      std::ifstream in(s.file(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct stat before{}, after{};
    ::stat(s.file().c_str(), &before);
    const auto names = listing();
    const std::string content = bytes();
    {
      auto db = SeratoDB::init(s.file());
      ASSERT_TRUE(db);
      askEverything(*db);
      EXPECT_FALSE(db->all("CREATE TABLE x (a)").size());
      EXPECT_TRUE(db->all("SELECT * FROM x").empty());
      db->close();
      db->close();  // twice is harmless
    }
    ::stat(s.file().c_str(), &after);
    EXPECT_EQ(listing(), names);
    EXPECT_EQ(bytes(), content);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST(SeratoDB, SchemaVersions) {
  for (int v : {201, 204}) {
    Scratch s(MASTER_202_HOME);
    ASSERT_TRUE(s.exec("PRAGMA user_version = " + std::to_string(v)));
    auto db = SeratoDB::init(s.file());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schema, v);
    EXPECT_FALSE(db->supported());
  }
}

TEST(SeratoDB, Statements) {
  auto db = SeratoDB::init(test::masterOf(MASTER_203_HOME));
  ASSERT_TRUE(db);
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(db->all("SELEKT nothing").empty());
    EXPECT_FALSE(db->lastFailed);  // an empty answer, not a failed read
  }
  const std::string kids = "SELECT id FROM container WHERE parent_id = ? ORDER BY id";
  EXPECT_EQ(db->all(kids, {int64_t(100)}).size(), 2u);
  EXPECT_EQ(db->all(kids, {int64_t(140)}).size(), 1u);  // bindings cleared in between
  const std::string byId = "SELECT id, name FROM container WHERE id = ?";
  EXPECT_FALSE(db->get(byId, {5.0}));  // a double binds NULL
  EXPECT_FALSE(db->get(byId, {}));
  EXPECT_TRUE(db->get(byId, {int64_t(5)}));
  const auto noName = db->get(byId, {int64_t(150)});
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->count("name"), 0u);
  EXPECT_FALSE(SeratoDB::i(*noName, "name"));
  EXPECT_EQ(SeratoDB::i(*noName, "id"), 150);

  const auto r = db->get(
      "SELECT 1 a, 2 a, CAST(x'41004200' AS TEXT) nul, CAST(x'41ff42' AS TEXT) bad, x'' blob, "
      "2.5 real, NULL a");
  ASSERT_TRUE(r);
  EXPECT_EQ(SeratoDB::i(*r, "a"), 2);  // the later column wins; a NULL one adds nothing
  EXPECT_EQ(std::get<std::string>(r->at("nul")), "A");
  EXPECT_EQ(std::get<std::string>(r->at("bad")), "A\xef\xbf\xbd" "B");
  EXPECT_EQ(std::get<SeratoDB::Bytes>(r->at("blob")), SeratoDB::Bytes());
  EXPECT_EQ(std::get<double>(r->at("real")), 2.5);
  EXPECT_EQ(db->get("SELECT ? t", {std::string("x'y")})->at("t"), SeratoDB::Value("x'y"));
}

TEST(SeratoDB, BusyFileIsToldFromAnEmptyAnswer) {
  Scratch s(MASTER_203_HOME);
  auto db = SeratoDB::init(s.file());
  ASSERT_TRUE(db);
  const std::string sql = "SELECT id FROM container";
  EXPECT_FALSE(db->all(sql).empty());
  EXPECT_FALSE(db->lastFailed);
  ASSERT_TRUE(s.exec("BEGIN EXCLUSIVE; UPDATE container SET name = 'x' WHERE id = 100;"));
  EXPECT_TRUE(db->all(sql).empty());
  EXPECT_TRUE(db->lastFailed);
  // A search text not read is none, not an empty one (no search).
  EXPECT_EQ(db->searchText(12), std::nullopt);
  EXPECT_TRUE(db->lastFailed);
  ASSERT_TRUE(s.exec("ROLLBACK"));
  EXPECT_EQ(db->searchText(12), "");
  EXPECT_FALSE(db->all(sql).empty());  // the statement was reset and works again
  EXPECT_FALSE(db->lastFailed);
}

// Serato commits while the reader asks: a question one of whose reads met Serato's lock is
// failed as a whole (not answered from the reads that went through, such as the list codes
// falling back to Serato 4's), and such an answer is not remembered; every answer not failed
// is the true one.
TEST(SeratoDB, AQuestionMeetingSeratosCommitsFailsWhole) {
  Scratch s(MASTER_203_HOME);
  ASSERT_TRUE(s.exec("UPDATE assetlist_context SET is_active = id IN (12)"));
  auto db = SeratoDB::init(s.file());
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::thread serato([&] {
    using namespace std::chrono_literals;
    while (!stop) {
      if (s.exec("BEGIN EXCLUSIVE")) {
        s.exec("UPDATE container SET name = name WHERE id = 100");
        std::this_thread::sleep_for(200us);
        s.exec("COMMIT");
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Until both kinds were seen often enough (bounded): answers that met the lock, and answers
  // that did not.
  int failed = 0, answered = 0, wrong = 0;
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((failed < 20 || answered < 100) && std::chrono::steady_clock::now() < until) {
    const auto a = db->active();
    if (db->lastFailed) {
      ++failed;
      continue;
    }
    ++answered;
    if (!a || a->kind != "crate" || a->container != 101) {
      ++wrong;
      seen = a ? a->kind + " " + std::to_string(a->container.value_or(-1)) : "none";
    }
  }
  stop = true;
  serato.join();
  EXPECT_EQ(wrong, 0) << seen;
  EXPECT_GE(failed, 20);
  EXPECT_GE(answered, 100);
}

TEST(SeratoDB, Values) {
  using V = SeratoDB::Value;
  struct I {
    std::optional<V> v;
    std::optional<int64_t> want;
  } ints[] = {{V(int64_t(7)), 7},
              {V(3.9), 3},
              {V(-3.9), -3},
              {V(-9223372036854775808.0), INT64_MIN},
              {V(9223372036854775808.0), std::nullopt},
              {V(-1e19), std::nullopt},
              {V(double(NAN)), std::nullopt},
              {V(double(INFINITY)), std::nullopt},
              {V(-double(INFINITY)), std::nullopt},
              {V(std::string("5")), std::nullopt},
              {std::nullopt, std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(SeratoDB::i(c.v ? &*c.v : nullptr), c.want);

  struct J {
    std::optional<V> v;
    const char* want;
  } texts[] = {{V(3.0), "3"},        {V(2.5), "2.5"},           {V(1e15), "1e+15"},
               {V(999999999999999.0), "999999999999999"},     {V(-0.0), "0"},
               {V(0.1), "0.1"},      {V(int64_t(-42)), "-42"}, {V(std::string("x")), "x"},
               {V(SeratoDB::Bytes{1}), ""}, {std::nullopt, ""}};
  for (const auto& c : texts) EXPECT_EQ(SeratoDB::jsString(c.v ? &*c.v : nullptr), c.want);

  EXPECT_EQ(SeratoDB::cleanName("Name\xf3\xb0\x80\x81tail"), "Name");  // U+F0001
  EXPECT_EQ(SeratoDB::cleanName("Edge\xf3\xaf\xbf\xbf"), "Edge\xf3\xaf\xbf\xbf");  // U+EFFFF
  EXPECT_EQ(SeratoDB::cleanName(std::nullopt), "");
  EXPECT_EQ(SeratoDB::quoted("a\"b"), "\"a\"\"b\"");
}

TEST(SeratoDB, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"Track 2", "track 10", -1},  // digit runs by value, case ignored
      {"007 b", "7 a", -1},         // equal values: the longer run first
      {"2 a", "10 a", -1},          // the values differ
      {"Café", "cafe", 0},          // accents ignored
      {"\xef\xbd\x81\xef\xbd\x82", "ab", 0},  // full-width letters
      {"b", "a", 1},
      {"", "a", -1},
      {"Track 02", "Track 2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeratoDB::natural(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(SeratoDB::natural(c.b, c.a), -c.want) << c.b << " / " << c.a;
  }
  const uint64_t calls = SeratoDB::seratoCompareCalls;
  EXPECT_EQ(SeratoDB::seratoCompare(nullptr, 7, "Track 2", 8, "track 10"), -1);
  EXPECT_EQ(SeratoDB::seratoCompare(nullptr, 0, nullptr, 1, "a"), -1);  // missing text is empty
  EXPECT_EQ(SeratoDB::seratoCompare(nullptr, 3, "a\xff" "b", 3, "a\xfe" "b"), 0);  // both U+FFFD
  EXPECT_EQ(SeratoDB::seratoCompare(nullptr, 2, "b\xff", 1, "a"), 1);
  EXPECT_EQ(SeratoDB::seratoCompareCalls, calls + 4);
}

TEST(SeratoDB, CodeTables) {
  Scratch s(MASTER_202_HOME);
  auto db = SeratoDB::init(s.file());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ty().stems, 7);
  db->seratoMajor = 5;  // the running Serato wins over the file's schema
  EXPECT_EQ(db->ty().stems, 8);
  EXPECT_EQ(db->ty().history, (std::set<int64_t>{9, 10}));
  db->seratoMajor = 4;
  EXPECT_EQ(db->ty().prepare, 5);
  db->seratoMajor.reset();
  // The active list's table gains Serato 5's column: the schema version moves and v5 asks again.
  EXPECT_FALSE(db->v5("list_deep"));
  ASSERT_TRUE(s.exec("ALTER TABLE list_deep ADD COLUMN primary_sort TEXT"));
  EXPECT_TRUE(db->v5("list_deep"));
  EXPECT_EQ(db->ty().all, 7);
  ASSERT_TRUE(s.exec("UPDATE assetlist_context SET is_active = 0"));
  EXPECT_EQ(db->ty().all, 6);  // no active list
  EXPECT_FALSE(db->active());
  EXPECT_EQ(db->activeCount(), 0);
}

TEST(SeratoDB, ReadersOfIndexSql) {
  using T = SeratoDB::SortTerm;
  struct S {
    const char* sql;
    std::vector<T> want;
  } sorts[] = {
      {"CREATE INDEX i ON t (a, b DESC, c asc)", {{"a", false}, {"b", true}, {"c", false}}},
      {"CREATE INDEX i ON t (a  DESC, b)", {{"b", false}}},  // two blanks: not the form
      {"CREATE INDEX i ON t (a\nDESC)", {{"list_order", false}}},
      {"CREATE INDEX i ON t (a COLLATE x)", {{"list_order", false}}},
      {"CREATE INDEX i ON t (lower(a), b)", {{"list_order", false}}},
      {"CREATE INDEX i ON t (\"q\", ,x_1 DESC)", {{"x_1", true}}},
      {"", {{"list_order", false}}},
  };
  for (const auto& c : sorts) EXPECT_EQ(SeratoDB::sortTerms(c.sql), c.want) << c.sql;

  using O = std::vector<std::string>;
  struct R {
    const char* sql;
    O want;
  } orders[] = {
      {"CREATE INDEX i ON t (a COLLATE serato_asset_string_comparator ASC, list_order)",
       {"x.\"a\" COLLATE serato_asset_string_comparator ASC", "x.\"list_order\""}},
      {"CREATE INDEX \"i\" ON \"t\" (\"we\"\"ird\" desc,\n  b)", {"x.\"we\"\"ird\" DESC", "x.\"b\""}},
      {"CREATE INDEX i ON t (a, lower(b), c desc)", {"x.\"a\"", "x.\"c\" DESC"}},
      {"CREATE INDEX i ON t (substr(a, 1), b)", {"x.\"b\""}},
      {"CREATE INDEX i ON t (\"a\" \"b\", \"a\"\"\", \"\")", {"x.\"a\"\"\""}},
      {"CREATE INDEX i ON t (a; DROP TABLE x, a COLLATE \"x\", 1a, a ASC DESC)", {}},
      {"CREATE INDEX i ON t (a) WHERE (b > 0)", {}},  // the last bracket closes the condition
      {"CREATE INDEX i ON t(a)", {"x.\"a\""}},
      {"no marks at all", {}},
  };
  for (const auto& c : orders) EXPECT_EQ(SeratoDB::orderTerms(c.sql), c.want) << c.sql;
}

TEST(SeratoDB, PanelEdgeCases) {
  struct Case {
    const char* sql;
    std::vector<int64_t> want;
  } cases[] = {
      {"UPDATE location_connections SET database_uri = NULL, show_when_disconnected = 0", {}},
      // Equal list orders keep the query's order.
      {"UPDATE container SET list_order = 1 WHERE id IN (110, 120)",
       {150, 110, 120, 100, 102, 101, 140, 141, 160}},
      // A loop away from the root takes its members out of the panel.
      {"UPDATE container SET parent_id = 101 WHERE id = 100",
       {150, 110, 120, 140, 141, 160}},
      {"UPDATE container SET parent_id = 110 WHERE id = 110", {150, 100, 102, 101, 120, 140, 141, 160}},
      // A loop through the root: the root is never listed, nor listed twice.
      {"UPDATE container SET type = 1, parent_id = 102 WHERE id = 5", PANEL},
      {"UPDATE container SET parent_id = 5 WHERE id = 5", PANEL},
  };
  for (const auto& c : cases) {
    Scratch s(MASTER_203_HOME);
    ASSERT_TRUE(s.exec(c.sql)) << s.error;
    auto db = SeratoDB::init(s.file());
    EXPECT_EQ(panelIds(*db), c.want) << c.sql;
  }
  Scratch s(MASTER_203_HOME);
  auto db = SeratoDB::init(s.file());
  ASSERT_TRUE(s.exec("UPDATE container SET type = 1, parent_id = 102 WHERE id = 5"));
  for (const auto& c : db->panel()) {
    if (c.id == 102) {
      EXPECT_FALSE(c.kids);  // the root below it is not a child it shows
    }
  }
  ASSERT_TRUE(s.exec("DELETE FROM container"));
  EXPECT_EQ(db->panelSig(), "0|null|null|null|2");
  EXPECT_TRUE(db->panel().empty());
}

// A chain of crates, each inside the one before (the first under the root), the deepest holding
// one track; a list of that track through its membership ("chain") and without it ("loose").
std::string chainSql(int depth) {
  const std::string n = std::to_string(depth), last = std::to_string(1000000 + depth);
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
         ") INSERT INTO container SELECT 1000000 + i, CASE i WHEN 1 THEN 5 ELSE 999999 + i END, "
         "'Level ' || i, 1, 100, 1 FROM n;"
         "INSERT INTO location_container (id, container_id, location_id) VALUES (9000, " +
         last + ", 1);"
         "INSERT INTO container_asset (id, asset_id, location_container_id, list_order) "
         "VALUES (9000, 30, 9000, 0);"
         "CREATE TABLE chain (asset_id INTEGER, list_order INTEGER, is_visible INTEGER, "
         "container_asset_id INTEGER);"
         "INSERT INTO chain VALUES (30, 0, 1, 9000);"
         "CREATE TABLE loose (asset_id INTEGER, list_order INTEGER, is_visible INTEGER, "
         "container_asset_id INTEGER);"
         "INSERT INTO loose VALUES (30, 0, 1, NULL);";
}

TEST(SeratoDB, DeepNesting) {
  Scratch s(MASTER_203_HOME);
  ASSERT_TRUE(s.exec(chainSql(100000))) << s.error;
  auto db = SeratoDB::init(s.file());
  const auto panel = db->panel();
  ASSERT_EQ(panel.size(), PANEL.size() + 100000);
  EXPECT_EQ(panel.back().id, 1100000);
  EXPECT_EQ(panel.back().depth, 99999);
  EXPECT_TRUE(panel[panel.size() - 2].kids);
  // Every level above the deepest holds exactly its one track: all of them are candidates.
  auto w = db->whichContainer({70, "chain", ""});
  ASSERT_EQ(w.candidates.size(), 100000u);
  EXPECT_EQ(w.candidates.front(), 1100000);
  EXPECT_EQ(w.candidates.back(), 1000001);
  w = db->whichContainer({71, "loose", ""});
  ASSERT_EQ(w.candidates.size(), 99999u);
  EXPECT_EQ(w.container, 1099999);
}

TEST(SeratoDB, LoopsInParentLinks) {
  struct Case {
    const char* sql;
    size_t panel;  // crates listed besides the fixture's own
    std::optional<int64_t> chain, loose;  // first candidates
    size_t chainCandidates;
  } cases[] = {
      {"", 50, 1000050, 1000049, 50},
      // The chain closed into a ring away from the root.
      {"UPDATE container SET parent_id = 1000050 WHERE id = 1000001", 0, 1000050, 1000049, 50},
      // A self-parent at the bottom: cut off from the root, and the levels above hold nothing.
      {"UPDATE container SET parent_id = 1000050 WHERE id = 1000050", 0, 1000050, 1000050, 1},
      // A ring through the root: everything on it lies above the root.
      {"UPDATE container SET parent_id = 1000050 WHERE id = 5", 50, std::nullopt, std::nullopt, 0},
      {"UPDATE container SET type = 1, parent_id = 1000050 WHERE id = 5", 50, std::nullopt,
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Scratch s(MASTER_203_HOME);
    ASSERT_TRUE(s.exec(chainSql(50) + c.sql)) << s.error;
    auto db = SeratoDB::init(s.file());
    const auto panel = db->panel();
    EXPECT_EQ(panel.size(), PANEL.size() + c.panel) << c.sql;
    for (const auto& k : panel) EXPECT_NE(k.id, 5);
    const auto w = db->whichContainer({70, "chain", ""});
    EXPECT_EQ(w.container, c.chain) << c.sql;
    EXPECT_EQ(w.candidates.size(), c.chainCandidates) << c.sql;
    EXPECT_EQ(db->whichContainer({71, "loose", ""}).container, c.loose) << c.sql;
  }
}

TEST(SeratoDB, ListSettingsAndSizes) {
  for (const char* home : {MASTER_202_HOME, MASTER_203_HOME}) {
    Scratch s(home);
    auto db = SeratoDB::init(s.file());
    const bool v5 = db->schema == 203;
    EXPECT_EQ(db->crateSize(101), 6);
    EXPECT_EQ(db->crateSize(140), 0);  // its own rows only
    EXPECT_EQ(db->count("list \"odd\"; DROP TABLE asset; --"), 3);
    EXPECT_EQ(db->count("no such table"), 0);
    EXPECT_EQ(db->sort(30), (SeratoDB::Sort{"name", true}));
    EXPECT_EQ(db->sort(12), v5 ? std::optional<SeratoDB::Sort>({"bpm", false}) : std::nullopt);
    EXPECT_FALSE(db->sort(999));
    ASSERT_TRUE(s.exec("UPDATE assetlist_context SET primary_sort_column = 'key', "
                       "is_primary_sort_ascending = NULL WHERE id = 31"));
    EXPECT_EQ(db->sort(31), (SeratoDB::Sort{"key", true}));
    if (v5) {
      ASSERT_TRUE(s.exec("UPDATE assetlist_context SET filter_raw_text = 'deep' WHERE id = 12"));
      EXPECT_EQ(db->searchText(12), "deep");
      EXPECT_EQ(db->searchText(999), "");
    } else {
      EXPECT_EQ(db->searchText(12), std::nullopt);
    }
  }
}

// The whole-table scans (a crate's size, the Prepare container's tracks) are answered again from
// memory only while no commit came in between; each change is seen at the next call.
TEST(SeratoDB, ScansFollowEveryCommit) {
  Scratch s(MASTER_203_HOME);
  ASSERT_TRUE(s.exec("DELETE FROM list_prepare"));  // the Prepare tracks from the container
  auto db = SeratoDB::init(s.file());
  const std::string box = std::to_string(db->prepareContainer().value_or(-1));
  const std::string in101 =
      "(SELECT ca.id FROM container_asset ca JOIN location_container lc ON lc.id = "
      "ca.location_container_id WHERE lc.container_id = 101)";
  struct Step {
    std::string sql;
    int64_t size101;
    std::vector<int64_t> prep;
  } steps[] = {
      {"", 6, {23, 24, 22}},
      {"DELETE FROM container_asset WHERE id = (SELECT min(id) FROM " + in101 + ")", 5,
       {23, 24, 22}},
      {"UPDATE container_asset SET list_order = -1 WHERE asset_id = 22 AND location_container_id "
       "IN (SELECT id FROM location_container WHERE container_id = " + box + ")",
       5, {22, 23, 24}},
      {"INSERT INTO container_asset (asset_id, location_container_id, list_order) SELECT 1, id, 0 "
       "FROM location_container WHERE container_id = 101",
       6, {22, 23, 24}},
      {"DELETE FROM location_container WHERE container_id IN (101, " + box + ")", 0, {}},
  };
  for (const auto& step : steps) {
    if (!step.sql.empty()) {
      ASSERT_TRUE(s.exec(step.sql)) << s.error;
    }
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(db->crateSize(101), step.size101) << step.sql;
      EXPECT_EQ(assetIds(db->prepare().tracks), step.prep) << step.sql;
      EXPECT_EQ(db->crateSize(140), 0) << step.sql;
    }
  }
}

TEST(SeratoDB, ContainerCacheKeepsTwoHundredKeys) {
  Scratch s(MASTER_203_HOME);
  auto db = SeratoDB::init(s.file());
  EXPECT_EQ(db->whichContainer({12, "list_deep", ""}).container, 101);
  // Same row count, other crate: the cached answer stands until the key is pushed out.
  ASSERT_TRUE(s.exec("UPDATE list_deep SET container_asset_id = (SELECT id FROM container_asset "
                     "WHERE asset_id = 10)"));
  for (int64_t k = 1000; k < 1199; ++k) db->whichContainer({k, "list_deep", ""});  // 199 more
  EXPECT_EQ(db->whichContainer({12, "list_deep", ""}).container, 101);  // still cached
  db->whichContainer({1199, "list_deep", ""});  // the 201st key
  EXPECT_EQ(db->whichContainer({12, "list_deep", ""}).container, 110);
  // An empty list: nothing, remembered; rows appearing make a new key.
  ASSERT_TRUE(s.exec("CREATE TABLE empty_list (asset_id INTEGER, list_order INTEGER, is_visible "
                     "INTEGER, container_asset_id INTEGER)"));
  EXPECT_EQ(db->whichContainer({80, "empty_list", ""}), SeratoDB::Which{});
  ASSERT_TRUE(s.exec("INSERT INTO empty_list SELECT asset_id, 0, 1, id FROM container_asset "
                     "WHERE asset_id = 15"));
  EXPECT_EQ(db->whichContainer({80, "empty_list", ""}).container, 120);
}

TEST(SeratoDB, PrepareAndStemsEdgeCases) {
  {
    Scratch s(MASTER_203_HOME);
    ASSERT_TRUE(s.exec("DELETE FROM list_prepare"));  // active but empty
    auto db = SeratoDB::init(s.file());
    EXPECT_FALSE(db->prepareContext());
    const auto p = db->prepare();
    EXPECT_EQ(assetIds(p.tracks), (std::vector<int64_t>{23, 24, 22}));
    for (size_t k = 0; k < p.tracks.size(); ++k) {
      EXPECT_EQ(p.tracks[k].n, int64_t(k) + 1);
      EXPECT_TRUE(p.tracks[k].num);
    }
    EXPECT_FALSE(p.sel);
    EXPECT_FALSE(p.ctx);
    ASSERT_TRUE(s.exec("DELETE FROM container WHERE parent_id = 4"));
    EXPECT_FALSE(db->prepareContainer());
    EXPECT_EQ(db->prepare(), SeratoDB::Prepare{});
  }
  {
    Scratch s(MASTER_203_HOME);
    auto db = SeratoDB::init(s.file());
    EXPECT_EQ(db->stemsContext(), 41);
    // Without a "Stems root" the children of 9 decide; there are none in this library.
    ASSERT_TRUE(s.exec("UPDATE container SET name = 'Stems' WHERE id = 30"));
    EXPECT_FALSE(db->stemsContext());
    ASSERT_TRUE(s.exec("UPDATE container SET parent_id = 9 WHERE id = 31"));
    EXPECT_EQ(db->stemsContext(), 41);
    // The Stems-coded list showing another container's track is not the Stems list.
    ASSERT_TRUE(s.exec("UPDATE list_stems SET container_asset_id = (SELECT id FROM "
                       "container_asset WHERE asset_id = 1)"));
    EXPECT_FALSE(db->stemsContext());
  }
}

TEST(SeratoDB, ActiveListScenarios) {
  struct Case {
    const char* active;  // ids of the active contexts
    const char* extra;   // more changes
    std::optional<int64_t> ctx;
    const char* kind;
    std::optional<int64_t> container;
    std::vector<int64_t> candidates;
    int64_t count;
  } cases[] = {
      {"", "", std::nullopt, "", std::nullopt, {}, 0},
      {"40, 50", "", std::nullopt, "", std::nullopt, {}, 1},  // Prepare and history only
      {"12, 30", "", 30, "all", std::nullopt, {}, 2},          // the higher id wins
      {"12, 41", "DELETE FROM list_deep", 41, "stems", std::nullopt, {}, 1},
      {"12, 40, 41", "", 12, "crate", 101, {101}, 3},
      {"15", "", 15, "crate", 141, {141, 140}, 1},
      {"31", "", 31, "itunes", std::nullopt, {}, 1},
      {"32", "", 32, "other", std::nullopt, {}, 1},
      {"12", "UPDATE list_deep SET is_visible = 0", 12, "crate", 101, {101}, 1},
  };
  for (const char* home : {MASTER_202_HOME, MASTER_203_HOME}) {
    for (const auto& c : cases) {
      Scratch s(home);
      ASSERT_TRUE(s.exec(std::string("UPDATE assetlist_context SET is_active = id IN (") +
                         c.active + ");" + c.extra))
          << s.error;
      auto db = SeratoDB::init(s.file());
      db->seratoMajor = db->schema == 203 ? 5 : 4;
      const auto a = db->active();
      EXPECT_EQ(db->activeCount(), c.count) << c.active;
      ASSERT_EQ(a ? std::optional<int64_t>(a->ctx) : std::nullopt, c.ctx) << c.active;
      if (!a) continue;
      EXPECT_EQ(a->kind, c.kind);
      EXPECT_EQ(a->container, c.container);
      EXPECT_EQ(a->candidates, c.candidates);
      if (a->ctx == 12) {
        EXPECT_EQ(a->sel, 2);
        EXPECT_EQ(db->tracks(a->table, a->index).size(), std::string(c.extra).empty() ? 5u : 0u);
      }
    }
  }
}

TEST(SeratoDB, TrackRows) {
  for (const char* home : {MASTER_202_HOME, MASTER_203_HOME}) {
    auto db = SeratoDB::init(test::masterOf(home));
    std::map<int64_t, SeratoDB::Track> byId;
    for (const auto& t : db->tracks("list_all", "idx_all")) byId[t.a] = t;
    EXPECT_EQ(byId[7].t, "Intro");  // no name: the file name without its extension
    EXPECT_EQ(byId[8].t, "a.b");
    EXPECT_EQ(byId[4].path, "/");
    EXPECT_EQ(byId[5].path, "/Music/t5.mp3");
    EXPECT_EQ(byId[3].b, "90");
    EXPECT_EQ(byId[1].b, "127.5");
    EXPECT_EQ(byId[2].b, "");
    EXPECT_TRUE(byId[3].p);
    EXPECT_FALSE(byId[4].p);
    EXPECT_TRUE(byId[11].miss);
    EXPECT_EQ(byId[1].ar, "Artist 1");
    EXPECT_EQ(byId[5].ar, "");
    EXPECT_EQ(byId[1].k, "Am");
    EXPECT_EQ(byId[1].c, "c1");
    EXPECT_EQ(byId[10].t, "Zebra \"quoted\"; DROP TABLE asset; --");
    // NULL list orders: the position instead, not marked as a number.
    const auto it = db->tracks("list_itunes", "");
    std::vector<std::pair<int64_t, bool>> ns;
    for (const auto& t : it) ns.push_back({t.n, t.num});
    EXPECT_EQ(ns, (std::vector<std::pair<int64_t, bool>>{
                      {0, true}, {2, true}, {4, true}, {4, false}, {5, false}}));
  }
}

TEST(SeratoDB, HostileIndexNames) {
  struct Case {
    const char* name;
    std::vector<int64_t> want;
  } cases[] = {
      {"idx \"q\"", {2, 1, 9, 11, 12, 6, 4, 3, 5, 8, 7}},  // descending, NULL last
      // " ON (" inside the name hides the terms: the list comes in list order.
      {"idx \"q\" ON (", {11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    Scratch s(MASTER_203_HOME);
    ASSERT_TRUE(s.exec("CREATE INDEX " + SeratoDB::quoted(c.name) +
                       " ON list_house (\"primary_sort\" COLLATE serato_asset_string_comparator "
                       "DESC, \"list_order\")"))
        << s.error;
    auto db = SeratoDB::init(s.file());
    EXPECT_EQ(assetIds(db->tracks("list_house", c.name)), c.want) << c.name;
    EXPECT_FALSE(db->orderApprox);
    // Another table's index cannot be honoured: no rows rather than a wrong order.
    EXPECT_TRUE(db->tracks("list_deep", c.name).empty());
  }
}

}  // namespace
}  // namespace marovek

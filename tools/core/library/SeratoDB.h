#pragma once
// The read-only connection to Serato DJ Pro's SQLite library, master.sqlite: opened without ever
// writing to it, with Serato's string collation registered, one prepared statement per SQL text,
// rows handed back as column-to-value maps; and the questions the library navigator asks of it
// (the crate panel, the active list and its tracks in Serato's order, the Prepare list).
//
// Names of tables and indexes are read from the file itself; they enter SQL only as quoted
// identifiers, and values only as bound parameters.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace marovek {

class SeratoDB {
 public:
  using Bytes = std::vector<uint8_t>;
  // A column value: INTEGER, REAL, TEXT or BLOB. NULL columns are left out of a row.
  using Value = std::variant<int64_t, double, std::string, Bytes>;
  using Row = std::map<std::string, Value>;
  // A statement argument: integers bind as integers, texts as texts, everything else as NULL.
  using Arg = std::variant<std::monostate, int64_t, double, std::string>;

  // The source_type codes by which master.sqlite tells its kinds of list apart.
  struct Types {
    int64_t all = 0;
    std::set<int64_t> crate;
    int64_t itunes = 0;
    std::set<int64_t> history;
    int64_t prepare = 0;
    int64_t stems = 0;
  };

  // One list context (assetlist_context row): its id, list table and sort index.
  struct Context {
    int64_t id = 0;
    std::string t;
    std::string index;
    bool operator==(const Context&) const = default;
  };

  // One row of the crate panel.
  struct Crate {
    int64_t id = 0;
    std::string name;
    int depth = 0;
    bool smart = false;
    int64_t parent = 0;
    bool expanded = false;
    bool kids = false;
    bool operator==(const Crate&) const = default;
  };

  // How a list is sorted.
  struct Sort {
    std::string col;
    bool asc = true;
    bool operator==(const Sort&) const = default;
  };

  // The crate a displayed list belongs to: the first candidate, and all of them innermost first.
  struct Which {
    std::optional<int64_t> container;
    std::vector<int64_t> candidates;
    bool operator==(const Which&) const = default;
  };

  // The list Serato shows in its library area.
  struct Active {
    int64_t ctx = 0;
    std::string kind;  // "all", "itunes", "crate", "other" or "stems"
    std::optional<int64_t> container;
    std::vector<int64_t> candidates;
    std::string table;
    std::string index;
    std::optional<int64_t> sel;  // asset id of the selected track
    bool operator==(const Active&) const = default;
  };

  // One row of a track list.
  struct Track {
    int64_t a = 0;      // asset id
    int64_t n = 0;      // list_order, else the 1-based position
    bool num = false;   // n came from list_order
    std::string t;      // title, else the file name without its extension
    std::string ar;     // artist
    std::string b;      // BPM text
    std::string k;      // key
    std::string c;      // comments
    bool p = false;     // played recently
    bool miss = false;  // file missing
    std::string path;   // "/" + portable id
    bool operator==(const Track&) const = default;
  };

  // The Prepare list: its tracks, the selected track and the Prepare context.
  struct Prepare {
    std::vector<Track> tracks;
    std::optional<int64_t> sel;
    std::optional<int64_t> ctx;
    bool operator==(const Prepare&) const = default;
  };

  // An ORDER BY term read from an index's SQL.
  struct OrderTerm {
    std::string col;      // the column name, unquoted
    std::string collate;  // collation name, empty when none
    std::string dir;      // "ASC", "DESC" or empty
  };

  // A sort term for the in-memory sort.
  struct SortTerm {
    std::string col;
    bool desc = false;
    bool operator==(const SortTerm&) const = default;
  };

  static constexpr int64_t LIBRARY_ROOT = 5;
  static const std::map<int64_t, Types> TYPES;
  // Calls of the collation on this thread since start (each connection is used by one thread).
  static inline thread_local uint64_t seratoCompareCalls = 0;

  // $HOME/Library/Application Support/Serato/Library/master.sqlite
  static std::string file();

  // Opens the file read-only; null when there is no file or it does not open.
  static std::shared_ptr<SeratoDB> init(const std::string& file = SeratoDB::file());

  ~SeratoDB();
  SeratoDB(const SeratoDB&) = delete;
  SeratoDB& operator=(const SeratoDB&) = delete;

  // Every row of a statement; empty when it does not prepare. A step that ends in an error
  // yields the rows read so far and sets lastFailed.
  std::vector<Row> all(const std::string& sql, const std::vector<Arg>& args = {});
  std::optional<Row> get(const std::string& sql, const std::vector<Arg>& args = {});

  bool supported() const { return TYPES.count(schema) > 0; }
  // The list codes of the running Serato, else of the active list's table shape.
  const Types& ty();
  // The table has the column primary_sort (Serato 5's list tables).
  bool v5(const std::string& table);
  // The file number of master.sqlite at open, and of any file now (0 when unknown).
  uint64_t inode() const { return inode_; }
  static uint64_t inode(const std::string& file);
  // PRAGMA data_version: moves whenever another connection commits.
  int64_t version();
  void close();

  static std::string cleanName(const std::optional<std::string>& text);
  static std::optional<int64_t> i(const Value* v);
  static std::optional<int64_t> i(const Row& row, const std::string& col);
  static std::string jsString(const Value* v);
  // -1, 0 or 1: Serato's string order (case-, accent- and width-blind, digit runs by value).
  static int natural(std::string_view a, std::string_view b);
  // The collation callback "serato_asset_string_comparator".
  static int seratoCompare(void* arg, int la, const void* a, int lb, const void* b);

  // A name written as a quoted SQL identifier.
  static std::string quoted(std::string_view name);
  // The two readers of an index's SQL: the terms of the in-memory sort (list_order ascending
  // when none is usable), and the ORDER BY pieces for reading through the index.
  static std::vector<SortTerm> sortTerms(std::string_view indexSql);
  static std::vector<std::string> orderTerms(std::string_view indexSql);
  static std::optional<OrderTerm> orderTerm(std::string_view piece);

  // The crate panel and the containers.
  std::set<int64_t> liveLocations();
  std::vector<Crate> panel();
  std::string panelSig();
  int64_t count(const std::string& table);
  int64_t crateSize(int64_t container);
  std::optional<Sort> sort(int64_t ctx);
  // The text in Serato's search field for a list; absent when the schema has none or the read
  // was cut short (lastFailed).
  std::optional<std::string> searchText(int64_t ctx);
  std::vector<int64_t> favorites();
  Which whichContainer(const Context& ctx);

  // The Prepare and Stems lists.
  std::optional<int64_t> prepareContainer();
  std::optional<Context> prepareContext();
  std::optional<int64_t> stemsContext();

  // The active list, track lists and the Prepare list.
  std::optional<Active> active();
  int64_t activeCount();
  std::vector<Track> tracks(const std::string& table, const std::string& index);
  // The same tracks handed one by one, in the list's order, to `each`; the track passed is
  // reused for the next row, so a list of any length is read without a copy of it in between.
  using TrackSink = std::function<void(const Track&)>;
  void eachTrack(const std::string& table, const std::string& index, const TrackSink& each);
  Prepare prepare();

  int64_t schema = 0;              // PRAGMA user_version at open
  std::optional<int> seratoMajor;  // major version of the running Serato, when known
  bool orderApprox = false;        // the last read through an index needed the collation
  bool lastFailed = false;         // the last statement (or question) could not be read to its end

 private:
  SeratoDB() = default;
  sqlite3_stmt* statement(const std::string& sql);
  // Runs a statement, calling onRow for each row; false when it does not prepare.
  bool each(const std::string& sql, const std::vector<Arg>& args,
            const std::function<void(sqlite3_stmt*)>& onRow);
  bool firstRowIn(const std::string& table, const std::set<int64_t>& locationContainers);
  // The active list of the type `type` names whose table starts with a track of one of the
  // location containers whose ids `containers` holds.
  std::optional<Context> activeContextIn(int64_t Types::*type, const std::vector<Row>& containers);
  bool hasRows(const std::string& table);
  // `all`, answered again from memory while the database has seen no commit since (the same
  // PRAGMA data_version): for the queries that must scan a whole table of memberships.
  std::vector<Row> allUnchanged(const std::string& sql, const std::vector<Arg>& args);
  std::optional<int64_t> selected(int64_t ctx);
  void tracksByIndex(const std::string& table, const std::string& index, const std::string& sql,
                     const TrackSink& each);
  void readTracks(const std::string& sql, size_t keys, const std::vector<SortTerm>* order,
                  const TrackSink& each);

  // Statements that could not be read to their end, since open. A question asked in several
  // statements is failed when any of them failed, not only its last: Serato may commit between
  // them (see Question).
  uint64_t failures = 0;
  struct Question {
    SeratoDB& d;
    uint64_t at = d.failures;
    bool failed() const { return d.failures != at; }
    ~Question() { d.lastFailed = d.lastFailed || failed(); }
  };

  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prep;
  std::unordered_map<std::string, bool> tableV5;
  int64_t tablesAt = -1;
  uint64_t inode_ = 0;
  std::unordered_map<std::string, Which> whichCache;
  std::deque<std::string> whichOrder;
  std::optional<int64_t> unchangedAt;  // the data_version the answers below were read at
  std::unordered_map<std::string, std::vector<Row>> unchanged;
};

}  // namespace marovek

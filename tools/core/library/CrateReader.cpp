#include "tools/core/library/CrateReader.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "tools/core/library/Crates.h"
#include "tools/core/library/Database.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/library/RecordFile.h"
#include "tools/core/library/Records.h"
#include "tools/core/library/Rule.h"

namespace marovek::Library {

namespace {

constexpr std::string_view kSmart = "smart:";

std::optional<std::string> readCrateFile(std::string_view id, bool smart) {
  std::string_view name = id;
  if (smart) name.remove_prefix(kSmart.size());
  if (!isFileName(name)) return std::nullopt;
  const std::string path = ROOT() + (smart ? "SmartCrates/" : "Subcrates/") + std::string(name) +
                           (smart ? ".scrate" : ".crate");
  return readFile(path);
}

// The rules of a smart-crate file and how they combine; nothing when any rule is unsupported
// (then none apply).
struct Rules {
  std::vector<RulePredicate> tests;
  bool all = true;  // "rart"/"brut": 1 (or absent) = every rule must hold, 0 = any rule

  bool pass(const DBTrack& d) const {
    if (tests.empty()) return true;
    for (const RulePredicate& test : tests)
      if (test(d) != all) return !all;
    return all;
  }
};

std::optional<Rules> rulesOf(std::string_view bytes) {
  Rules rules;
  bool supported = true;
  eachRecord(bytes, [&](std::string_view tag, std::string_view payload) {
    if (tag == "rart") {
      eachRecord(payload, [&](std::string_view sub, std::string_view p) {
        if (sub == "brut" && !p.empty()) rules.all = p[0] != 0;
      });
      return;
    }
    if (tag != "rurt") return;
    Rule rule;
    eachRecord(payload, [&](std::string_view sub, std::string_view p) {
      if (sub == "trft")
        rule.c = utf16(p);
      else if (sub == "urkt")
        rule.k = be32(p);
      else if (sub == "urpt")
        rule.n = be32(p);
      else if (sub == "trpt" || sub == "trtt")
        rule.s = utf16(p);
    });
    std::optional<RulePredicate> test = ruleTest(rule);
    if (test)
      rules.tests.push_back(std::move(*test));
    else
      supported = false;
  });
  if (!supported) return std::nullopt;
  return rules;
}

}  // namespace

CrateTracks crate(std::string_view id, const std::optional<std::vector<FileCrate>>& list) {
  CrateRows c = crateRows(id, list);
  return CrateTracks{std::move(c.name), c.smart, std::move(c.sort), c.rows.tracks()};
}

CrateRows crateRows(std::string_view id, const std::optional<std::vector<FileCrate>>& list) {
  CrateRows out;
  out.smart = id.substr(0, kSmart.size()) == kSmart;
  const std::shared_ptr<const Database> db = database();

  std::vector<std::string> ids;
  if (list && !out.smart && pref("library_include_subcrates") == "1") {
    const std::string prefix = std::string(id) + "%%";
    bool self = false;
    for (const FileCrate& e : *list) {
      if (e.id == id || e.id.compare(0, prefix.size(), prefix) == 0) {
        self = self || e.id == id;
        ids.push_back(e.id);
      }
    }
    if (!self) ids.insert(ids.begin(), std::string(id));
  } else {
    ids.emplace_back(id);
  }

  std::unordered_set<std::string_view> seen;
  std::vector<std::string> keep;  // crate files stay alive while seen holds views into them
  keep.reserve(ids.size());
  const DBTrack none;
  for (const std::string& cid : ids) {
    std::optional<std::string> bytes = readCrateFile(cid, out.smart);
    if (!bytes) {
      if (ids.size() == 1) throw CrateNotFound(cid);
      continue;
    }
    keep.push_back(std::move(*bytes));
    std::string_view file = keep.back();
    if (const size_t whole = wholeRecords(file); whole < file.size()) {
      out.cut.push_back(cid);
      file = file.substr(0, whole);
    }
    Rules rules;
    if (out.smart) rules = rulesOf(file).value_or(Rules{});
    const bool own = cid == id;
    eachRecord(file, [&](std::string_view tag, std::string_view payload) {
      if (tag == "osrt") {
        if (!own) return;
        eachRecord(payload, [&](std::string_view sub, std::string_view p) {
          if (sub == "tvcn") out.sort.file = utf16(p);
        });
        return;
      }
      if (tag != "otrk") return;
      eachRecord(payload, [&](std::string_view sub, std::string_view p) {
        if (sub != "ptrk") return;
        const std::string_view key = pathKey(p);
        if (seen.count(key)) return;
        const auto it = db->byPath.find(key);
        const DBTrack& d = it == db->byPath.end() ? none : it->second;
        if (!rules.pass(d)) return;
        seen.insert(key);
        out.rows.push_back(trackRow(int(out.rows.size()) + 1, utf16(p), d));
      });
    });
  }

  out.sort.col = "bpm";
  out.sort.rev = false;
  sortRows(out.rows, Sort{"bpm", false, std::nullopt});
  out.rows.fit();
  out.name = displayName(id);
  return out;
}

std::vector<Track> allTracks() { return allRows().tracks(); }

namespace {

// All's rows from the last good reading of the database, which may be none.
Rows lastAllRows() {
  const std::shared_ptr<const Database> db = database();
  Rows rows;
  for (const std::string_view k : db->order) {
    const auto it = db->byPath.find(k);
    if (it == db->byPath.end() || it->second.miss) continue;
    rows.push_back(trackRow(int(rows.size()) + 1, it->second.path, it->second));
  }
  sortRows(rows, Sort{"bpm", false, std::nullopt});
  rows.fit();
  return rows;
}

}  // namespace

Rows allRows() {
  Rows rows;
  RecordFile file(ROOT() + "database V2");
  // Every track with a usable path, in file order: the hash of its path key and its row (none
  // when its file is missing). A later track of a key replaces the earlier one in the earlier
  // one's place; keys are compared once all are in, by their hashes, and by their bytes where
  // hashes meet.
  constexpr uint32_t NONE = UINT32_MAX;
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> rowOf;
  // A file that can go back is counted first (a cheap read from the page cache), so that what
  // holds the rows is made once, to size.
  if (file.rewind()) {
    size_t count = 0;
    file.each([&](std::string_view tag, std::string_view) { count += tag == "otrk"; });
    if (!file.rewind()) return lastAllRows();
    rows.reserve(count, 0);
    hashes.reserve(count);
    rowOf.reserve(count);
  }
  DBTrack d;
  std::string_view key;
  const bool whole = file.each([&](std::string_view tag, std::string_view payload) {
    if (tag != "otrk" || !trackOf(payload, d, key)) return;
    hashes.push_back(std::hash<std::string_view>()(key));
    rowOf.push_back(d.miss ? NONE : static_cast<uint32_t>(rows.size()));
    if (!d.miss) rows.push_back(trackRow(0, d.path, d));
  });
  if (!whole) return lastAllRows();

  std::vector<uint32_t> byHash(hashes.size());
  std::iota(byHash.begin(), byHash.end(), uint32_t{0});
  std::sort(byHash.begin(), byHash.end(), [&](uint32_t a, uint32_t b) {
    return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : a < b;
  });
  // Runs of one hash, each in file order.
  std::vector<std::vector<uint32_t>> runs;
  for (size_t i = 0; i < byHash.size();) {
    size_t end = i + 1;
    while (end < byHash.size() && hashes[byHash[end]] == hashes[byHash[i]]) ++end;
    if (end - i > 1) runs.emplace_back(byHash.begin() + long(i), byHash.begin() + long(end));
    i = end;
  }
  byHash = {};
  hashes = {};
  if (!runs.empty()) {
    // Their keys, from the file read once more.
    std::unordered_map<uint32_t, std::string> keys;
    for (const auto& run : runs)
      for (uint32_t t : run) keys.emplace(t, std::string());
    uint32_t at = 0;
    if (file.rewind())
      file.each([&](std::string_view tag, std::string_view payload) {
        if (tag != "otrk" || !trackOf(payload, d, key)) return;
        if (auto it = keys.find(at++); it != keys.end()) it->second = key;
      });
    // Each group of equal keys keeps its first place, with its last track in it.
    for (const auto& run : runs) {
      std::vector<bool> done(run.size(), false);
      for (size_t a = 0; a < run.size(); ++a) {
        if (done[a]) continue;
        uint32_t last = run[a];
        for (size_t b = a + 1; b < run.size(); ++b)
          if (!done[b] && keys[run[b]] == keys[run[a]]) {
            done[b] = true;
            last = run[b];
            rowOf[run[a]] = rowOf[last];
            rowOf[last] = NONE;
          }
      }
    }
  }
  std::vector<uint32_t> kept;
  kept.reserve(rows.size());
  for (const uint32_t row : rowOf) {
    if (row == NONE) continue;
    rows.setN(row, static_cast<int>(kept.size()) + 1);
    kept.push_back(row);
  }
  rowOf = {};
  sortRows(rows, Sort{"bpm", false, std::nullopt}, &kept);
  kept = {};
  rows.fit();
  return rows;
}

}  // namespace marovek::Library

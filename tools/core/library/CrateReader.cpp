#include "tools/core/library/CrateReader.h"

#include <unordered_set>

#include "tools/core/library/Crates.h"
#include "tools/core/library/Database.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"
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
  CrateTracks out;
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
    const std::string_view file = keep.back();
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
        out.tracks.push_back(trackRow(int(out.tracks.size()) + 1, utf16(p), d));
      });
    });
  }

  out.sort.col = "bpm";
  out.sort.rev = false;
  sortTracks(out.tracks, Sort{"bpm", false, std::nullopt});
  out.name = displayName(id);
  return out;
}

std::vector<Track> allTracks() {
  const std::shared_ptr<const Database> db = database();
  std::vector<Track> rows;
  rows.reserve(db->order.size());
  for (const std::string_view key : db->order) {
    const auto it = db->byPath.find(key);
    if (it == db->byPath.end() || it->second.miss) continue;
    rows.push_back(trackRow(int(rows.size()) + 1, it->second.path, it->second));
  }
  sortTracks(rows, Sort{"bpm", false, std::nullopt});
  return rows;
}

}  // namespace marovek::Library

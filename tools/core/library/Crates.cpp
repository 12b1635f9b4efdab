/*
 * Builds the crate panel as one flat list in depth-first order. crates() gathers the folder
 * listings, the saved order and the sort preference, and cratePanel() does the rest: it collects
 * the ids, adds ancestors that have no file of their own, groups the ids by parent, sorts each
 * group and walks the tree. Ids stay in their escaped form throughout and are unescaped just for
 * display, so an escaped separator never splits a name. Several containers hold views into the id
 * list, which ties the order of the steps to when that list may still grow.
 */
#include "tools/core/library/Crates.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/Text.h"
#include "tools/core/library/Collation.h"
#include "tools/core/library/Files.h"
#include "tools/core/library/Prefs.h"
#include "tools/core/library/Records.h"

namespace marovek::Library {

namespace {

constexpr std::string_view kSmartId = "smart:";
constexpr std::string_view kSep = "%%";
// Sorts after each real position, since positions are capped at one less than this.
constexpr int kUnplaced = 1000000000;

// substr clamps to the length, so an id shorter than the prefix simply compares unequal.
bool isSmart(std::string_view id) { return id.substr(0, kSmartId.size()) == kSmartId; }

// Where the last component of an id starts; components split at "%%" from left to right.
size_t lastStart(std::string_view id) {
  // Scanning from the left matters when percent signs run together: "A%%%B" splits into "A" and
  // "%B", while a search from the right would give "A%" and "B".
  size_t start = 0;
  for (size_t at = id.find(kSep); at != std::string_view::npos; at = id.find(kSep, start))
    start = at + kSep.size();
  return start;
}

// The parent of a crate id: every component but the last; empty at top level.
std::string_view parentOf(std::string_view id) {
  // A smart crate sits at top level even if its name contains "%%".
  if (isSmart(id)) return {};
  const size_t start = lastStart(id);
  return start == 0 ? std::string_view() : id.substr(0, start - kSep.size());
}

std::vector<std::string> listFolder(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  // With the error code overloads a missing folder gives an empty list, and an error midway ends
  // the list at the names found so far, without an exception.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name.substr(0, name.size() - suffix.size()));
  }
  return out;
}

}  // namespace

std::vector<std::string_view> components(std::string_view id) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at = id.find(kSep); at != std::string_view::npos; at = id.find(kSep, start)) {
    out.push_back(id.substr(start, at - start));
    start = at + kSep.size();
  }
  // The remainder is added even when empty, so the result has at least one component: "" gives one
  // empty component and "A%%" gives "A" and "".
  out.push_back(id.substr(start));
  return out;
}

std::string displayName(std::string_view id) {
  if (isSmart(id)) id.remove_prefix(kSmartId.size());
  // Splitting comes before unescaping; the other way round, a "%%" produced by escapes would be
  // taken for a separator.
  return unescapeName(id.substr(lastStart(id)));
}

bool isFileName(std::string_view id) {
  // The explicit length 2 keeps the NUL in the set; without it the literal would end at the slash.
  return id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string unescapeName(std::string_view text) {
  static constexpr std::string_view kEsc = "\xE2\x90\x9B\xE2\x90\x9B";  // U+241B twice
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Needs the six marker bytes and two more for the digits. When either check fails, one byte is
    // copied and the search resumes at the next, so "␛␛␛41" yields "␛A".
    if (text.substr(i, kEsc.size()) == kEsc && i + kEsc.size() + 2 <= text.size()) {
      const int hi = hexDigit(text[i + kEsc.size()]);
      const int lo = hexDigit(text[i + kEsc.size() + 1]);
      if (hi >= 0 && lo >= 0) {
        const unsigned cp = unsigned(hi * 16 + lo);
        if (cp < 0x80) {
          out.push_back(char(cp));
        } else {
          // Codes from 0x80 to 0xFF take two UTF-8 bytes: E9 becomes C3 A9.
          out.push_back(char(0xC0 | (cp >> 6)));
          out.push_back(char(0x80 | (cp & 0x3F)));
        }
        i += kEsc.size() + 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> orderNames(std::string_view neworder) {
  static constexpr std::string_view kPrefix = "[crate]";
  const std::string text = utf16(neworder);
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets a last line without a newline through; start then becomes size + 1 and ends the
  // loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.size() > kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix)
      out.emplace_back(line.substr(kPrefix.size()));
    start = end + 1;
  }
  return out;
}

std::vector<FileCrate> cratePanel(std::string_view neworder,
                                  const std::vector<std::string>& crateIds,
                                  const std::vector<std::string>& smartNames, bool alphabetical) {
  // Ids in listing order, crates first. An id whose first component is empty would have the
  // empty text (the panel's root) as itself or an ancestor, so such files are left out.
  std::vector<std::string> ids;
  std::unordered_set<std::string> isId;
  // The first occurrence of an id fixes its place in the listing; repeats are ignored.
  auto addId = [&](std::string id) {
    if (isId.insert(id).second) ids.push_back(std::move(id));
  };
  for (const auto& id : crateIds)
    if (!id.empty() && id.compare(0, kSep.size(), kSep) != 0) addId(id);
  for (const auto& name : smartNames) addId(std::string(kSmartId) + name);

  // Ids plus all their ancestors, including ancestors without a file, so that the saved order can
  // place those too. It holds views into ids and must not be consulted once ids grows below.
  std::unordered_set<std::string_view> known;
  for (const auto& id : ids) {
    known.insert(id);
    if (isSmart(id)) continue;
    // An ancestor already known had its own ancestors added with it.
    for (std::string_view p = parentOf(id); !p.empty() && known.insert(p).second; p = parentOf(p)) {
    }
  }

  std::unordered_map<std::string, int> position;
  const std::vector<std::string> names = orderNames(neworder);
  for (size_t i = 0; i < names.size(); ++i) {
    const int pos = int(std::min<size_t>(i, kUnplaced - 1));
    // The first line with a name places the crate. If that is already placed, or there is none,
    // the name goes to the smart crate, so two "House" lines can place a crate and a smart crate
    // both called House.
    if (known.count(names[i]) && !position.count(names[i])) {
      position.emplace(names[i], pos);
      continue;
    }
    const std::string smart = std::string(kSmartId) + names[i];
    if (isId.count(smart) && !position.count(smart)) position.emplace(smart, pos);
  }

  // Fixed beforehand because the loop appends to ids.
  const size_t listed = ids.size();
  for (size_t i = 0; i < listed; ++i) {
    if (isSmart(ids[i])) continue;
    // Owned copies, because addId may reallocate ids and invalidate the views taken from ids[i].
    std::vector<std::string> missing;
    // Up to the first ancestor that is an id: a listed one adds its own ancestors in turn.
    for (std::string_view p = parentOf(ids[i]); !p.empty() && !isId.count(std::string(p));
         p = parentOf(p))
      missing.emplace_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) addId(*it);
  }

  std::unordered_map<std::string_view, std::vector<size_t>> children;
  // The keys are views into ids, so ids must not change from here on.
  for (size_t i = 0; i < ids.size(); ++i) children[parentOf(ids[i])].push_back(i);

  std::vector<std::string> display(ids.size());
  std::vector<std::string> key(ids.size());
  std::vector<int> pos(ids.size(), kUnplaced);
  for (size_t i = 0; i < ids.size(); ++i) {
    display[i] = displayName(ids[i]);
    const auto it = position.find(ids[i]);
    if (it != position.end()) pos[i] = it->second;
  }
  const bool base = alphabetical;
  for (size_t i = 0; i < ids.size(); ++i) key[i] = lcKey(display[i], base);
  for (auto& [parent, group] : children) {
    std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
      // Unplaced entries share kUnplaced, so they follow the placed ones and are ordered by key
      // among themselves.
      if (!alphabetical && pos[a] != pos[b]) return pos[a] < pos[b];
      return key[a] < key[b];
    });
  }

  // Depth-first walk from the root. Every id is emitted at most once, so the walk ends even if
  // the parent relation were ever to loop.
  std::vector<FileCrate> out;
  out.reserve(ids.size());
  std::vector<bool> done(ids.size(), false);
  struct Frame {
    const std::vector<size_t>* group;
    size_t next;
    int depth;
  };
  std::vector<Frame> stack;
  if (const auto it = children.find(std::string_view()); it != children.end())
    stack.push_back(Frame{&it->second, 0, 0});
  while (!stack.empty()) {
    // The push at the end of the loop may reallocate the stack, so f must not be used after it.
    Frame& f = stack.back();
    if (f.next >= f.group->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = (*f.group)[f.next++];
    if (done[i]) continue;
    done[i] = true;
    const int depth = f.depth;
    out.push_back(FileCrate{ids[i], display[i], depth, isSmart(ids[i])});
    if (isSmart(ids[i])) continue;
    if (const auto it = children.find(ids[i]); it != children.end())
      stack.push_back(Frame{&it->second, 0, depth + 1});
  }
  return out;
}

std::vector<FileCrate> crates() {
  const std::string& root = ROOT();
  // A missing order file reads as empty, which leaves every entry unplaced.
  const std::string neworder = readFile(root + "neworder.pref").value_or(std::string());
  const auto crateIds = listFolder(root + "Subcrates", ".crate");
  const auto smartNames = listFolder(root + "SmartCrates", ".scrate");
  return cratePanel(neworder, crateIds, smartNames, pref("crate_sort_type") == "1");
}

}  // namespace marovek::Library

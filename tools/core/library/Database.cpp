/*
 * Turns the bytes of the track database into a map of tracks plus their file order, and shares the
 * latest result between threads. database() compares path and modification time under a lock and,
 * when either differs, reads the file and passes it to parseDatabase(), which uses trackOf() for
 * each track record. Results are handed out as shared pointers to const, so a caller keeps its
 * snapshot when the cache moves on.
 */
#include "tools/core/library/Database.h"

#include <mutex>
#include <optional>

#include "tools/core/library/Files.h"
#include "tools/core/library/Records.h"

namespace marovek::Library {

namespace {

// Packs a tag into a number usable as a case label: "pfil" becomes 0x7066696C. The tag must have
// at least four bytes.
constexpr uint32_t tagCode(std::string_view t) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
         (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

// An empty payload still sets the field, so a present but empty text differs from an absent one.
void setText(std::optional<std::string>& field, std::string_view payload) {
  if (!field) field.emplace();
  field->clear();
  appendUtf16(payload, *field);
}

struct Cache {
  std::mutex lock;
  std::string file;  // the file the cache was read from (ROOT() may be reassigned)
  std::optional<int64_t> date;
  // Starts as an empty database, so callers never receive a null pointer.
  std::shared_ptr<const Database> db = std::make_shared<Database>();
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

bool trackOf(std::string_view otrk, DBTrack& track, std::string_view& key) {
  // parseDatabase() passes the same object again after moving from it, so everything is reset
  // first.
  track = DBTrack{};
  key = {};
  bool any = false;
  eachRecord(otrk, [&](std::string_view sub, std::string_view p) {
    any = true;
    switch (tagCode(sub)) {
      case tagCode("pfil"):
        track.path.clear();
        appendUtf16(p, track.path);
        key = pathKey(p);
        break;
      case tagCode("tsng"):
        setText(track.t, p);
        break;
      case tagCode("tart"):
        setText(track.a, p);
        break;
      case tagCode("tbpm"):
        setText(track.b, p);
        break;
      case tagCode("tkey"):
        setText(track.k, p);
        break;
      case tagCode("tcom"):
        setText(track.c, p);
        break;
      case tagCode("bply"):
        track.p = flag(p);
        break;
      case tagCode("bmis"):
        track.miss = flag(p);
        break;
      case tagCode("tgen"):
        setText(track.g, p);
        break;
      case tagCode("ttyr"):
        setText(track.y, p);
        break;
      case tagCode("uadd"):
        // A payload of another length leaves the date absent.
        if (p.size() == 4) track.add = be32(p);
        break;
      default:
        break;
    }
  });
  return any && !track.path.empty();
}

Database parseDatabase(std::string_view bytes) {
  Database db;
  size_t tracks = 0;
  // A counting pass first, so that both containers are sized once.
  eachRecord(bytes, [&](std::string_view tag, std::string_view) { tracks += tag == "otrk"; });
  db.byPath.reserve(tracks);
  db.order.reserve(tracks);
  DBTrack track;
  std::string_view key;
  eachRecord(bytes, [&](std::string_view tag, std::string_view payload) {
    if (tag != "otrk" || !trackOf(payload, track, key)) return;
    auto [it, inserted] = db.byPath.try_emplace(std::string(key));
    if (inserted) db.order.push_back(it->first);  // map nodes never move
    it->second = std::move(track);
  });
  return db;
}

std::shared_ptr<const Database> database() {
  Cache& c = cache();
  // The lists are read off the main queue, one at a time, but the cache outlives any of them.
  std::lock_guard lock(c.lock);
  const std::string file = ROOT() + "database V2";
  // Taken before the read: if the file changes in between, the stored date is the older one and
  // the next call reads again.
  const std::optional<int64_t> date = modified(file);
  if (!date) return c.db;
  if (c.file == file && c.date == date) return c.db;
  std::optional<std::string> bytes = readFile(file);
  // File and date stay as they were, so the next call tries again.
  if (!bytes) return c.db;
  c.db = std::make_shared<const Database>(parseDatabase(*bytes));
  c.file = file;
  c.date = date;
  return c.db;
}

}  // namespace marovek::Library

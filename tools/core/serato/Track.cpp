/*
 * Compares tracks field by field, which lets SeratoClient tell a repeated report from a change.
 */
#include "tools/core/serato/Track.h"

#include "tools/core/serato/OSCMessage.h"

namespace marovek {

namespace {

// An absent text equals only another absent one, so absent and "" differ.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return sameText(*a, *b);
}

}  // namespace

bool Track::operator==(const Track& o) const {
  return same(title, o.title) && same(artist, o.artist) && same(filePath, o.filePath) &&
         valid == o.valid;
}

}  // namespace marovek

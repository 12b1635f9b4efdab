// The mapping merge on arbitrary documents: it never crashes, keeps and replaces exactly the
// controls it finds, and merging its own result changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/core/host/Mapping.h"
#include "tools/core/host/SeratoHost.h"

using marovek::SeratoHost;

// Calls abort itself instead of using assert, so the checks stay active in builds that define
// NDEBUG.
static void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host merge fuzz: %s\n", what);
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Our document is the same for every input, so it and its control count are built once per
  // process.
  static const std::string ours = marovek::Mapping::buildXml();
  static const size_t oursCount = SeratoHost::controls(ours).size();
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  auto found = SeratoHost::controls(doc);
  auto m = SeratoHost::mergeInto(doc, ours);
  // This has to come before the cast to size_t below, which would turn a negative sum into a huge
  // number.
  check(m.theirs >= 0 && m.conflicts >= 0, "negative counts");
  // Each control found is either kept or replaced: of 5 found, 2 replaced must leave 3 kept.
  check(static_cast<size_t>(m.theirs + m.conflicts) == found.size(),
        "theirs + conflicts is not what was found");
  if (m.theirs == 0) check(m.xml == ours, "nothing kept, yet not our document");

  auto again = SeratoHost::mergeInto(m.xml, ours);
  check(again.xml == m.xml, "merging twice differs from once");
  check(again.theirs == m.theirs, "a second merge keeps another count");
  // The first result already holds our controls, so the second merge must replace each of them,
  // however many conflicts the first one had.
  check(static_cast<size_t>(again.conflicts) == oursCount,
        "a second merge replaces other than ours");
  for (auto c : found) (void)SeratoHost::channel(c);
  return 0;
}

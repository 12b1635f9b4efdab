/*
 * Matches controller names against fixed hardware patterns and loads the saved role and map files.
 * Each pattern ignores case and is compiled once, at first use.
 */
#include "tools/core/sensing/Controllers.h"

#include "shared/SettingsFile.h"
#include "shared/Support.h"

namespace marovek {

namespace {

const auto ICASE = std::regex::ECMAScript | std::regex::icase;

}  // namespace

bool Controllers::any(const std::regex& re) const {
  for (const auto* list : {&inputs, &usb})
    for (const auto& name : *list)
      if (std::regex_search(name, re)) return true;
  return false;
}

const std::regex& Controllers::FOUR_DECK_HW() {
  // A pattern may match in the middle of a name, so DDJ-SX also takes in a name such as DDJ-SX2.
  static const std::regex re(
      "Rane FOUR|Rane Performer|DDJ-FLX10|DDJ-1000SRT|DDJ-SX|DDJ-SZ|DDJ-RZX|DJM-A9|DJM-V10|"
      "DJM-900NXS2|DJM-750MK2",
      ICASE);
  return re;
}

const std::regex& Controllers::FX_HW() {
  static const std::regex re("Rane (FOUR|Performer|Seventy)", ICASE);
  return re;
}

const std::regex& Controllers::HW_MIXER() {
  static const std::regex re("Rane (FOUR|Seventy|Performer)|DJM-", ICASE);
  return re;
}

JS Controllers::load(const std::string& file, const std::function<void(std::string_view)>& log) {
  // The file name picks the entry check: controllers.json must hold texts, and under any other
  // name the entries must be objects.
  const bool roles = file == "controllers.json";
  auto parsed =
      SettingsFile::read(Support::dir() + "/" + file, SettingsFile::members([roles](const JS& e) {
                           return roles ? e.string() != nullptr : e.object() != nullptr;
                         }),
                         log);
  if (!parsed || !parsed->object()) return JS(JS::Object{});
  return std::move(*parsed);
}

}  // namespace marovek

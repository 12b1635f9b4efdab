#include "tools/core/host/SeratoHost.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "shared/Support.h"

namespace marovek {

SeratoHost::SeratoHost(Core& core) : core_(&core) {
  std::error_code ec;
  bool marker = std::filesystem::exists(Support::dir() + "/mapping-consent", ec);
  consent = consentFor(std::getenv("MAROVEK_APP") != nullptr, marker);
}

bool SeratoHost::consentFor(bool underApp, bool markerExists) {
  return underApp ? markerExists : true;
}

void SeratoHost::start() {}

void SeratoHost::readLog() {}

std::optional<SeratoHost::App> SeratoHost::runningApp() { return std::nullopt; }

std::optional<SeratoHost::Proc> SeratoHost::process() { return std::nullopt; }

bool SeratoHost::installed() {
  mapInfo = MapInfo{};
  return false;
}

}  // namespace marovek

// Serato's process, found in the process table rather than by running pgrep.
#include <fstream>
#include <sstream>

#include "platform/Preferences.h"
#include "platform/ProcTable.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

namespace {

constexpr std::string_view NAME = "Serato DJ Pro";
constexpr std::string_view TAIL = ".app/Contents/MacOS/Serato DJ Pro";

}  // namespace

// "Serato DJ Pro[^/]*\.app/Contents/MacOS/Serato DJ Pro$": the line ends with the bundle's
// executable path, and the bundle's own folder name (what follows the last '/' before
// ".app/") holds "Serato DJ Pro".
bool SeratoHost::pgrepMatches(std::string_view command) {
  if (!command.ends_with(TAIL)) return false;
  std::string_view before = command.substr(0, command.size() - TAIL.size());
  size_t slash = before.rfind('/');
  if (slash != std::string_view::npos) before.remove_prefix(slash + 1);
  return before.find(NAME) != std::string_view::npos;
}

std::optional<SeratoHost::Proc> SeratoHost::process() {
  // The name rules out programs that merely name Serato's path (an editor, tail -f).
  for (const auto& e : ProcTable::byName(NAME)) {
    if (!pgrepMatches(e.command)) continue;
    if (e.startMs <= 0) return std::nullopt;
    return Proc{static_cast<int32_t>(e.pid), e.startMs};
  }
  return std::nullopt;
}

bool SeratoHost::running() {
  for (const auto& e : ProcTable::byName(NAME))
    if (pgrepMatches(e.command)) return true;
  return false;
}

std::optional<SeratoHost::App> SeratoHost::runningApp() {
  auto p = process();
  if (!p) return std::nullopt;
  std::string exe;
  for (const auto& e : ProcTable::byName(NAME))
    if (e.pid == p->pid) exe = e.exe;
  size_t app = exe.rfind(".app/");
  if (exe.empty() || app == std::string::npos) return std::nullopt;
  App out{"?", exe.substr(0, app) + ".app"};
  std::ifstream in(out.path + "/Contents/Info.plist", std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  auto info = Preferences::parse(text.str());
  if (!info) return out;
  const auto* dict = std::get_if<Preferences::Dict>(&info->v);
  if (!dict) return out;
  // A later duplicate key wins, as on lookup in a domain.
  for (const auto& e : *dict)
    if (e.key == "CFBundleShortVersionString") {
      const auto* s = std::get_if<std::string>(&e.value.v);
      out.version = s ? *s : "?";
    }
  return out;
}

Process::ToolResult SeratoHost::run(const std::string& path, const std::vector<std::string>& args) {
  return Process::runTool(path, args);
}

}  // namespace marovek

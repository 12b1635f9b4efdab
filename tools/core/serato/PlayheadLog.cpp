/*
 * Writes playhead reports to a text file when an environment variable asks for it. The shared
 * instance decides in its constructor whether to open the file, and a null file_ turns write into
 * a no-op.
 */
#include "tools/core/serato/PlayheadLog.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace marovek {

namespace {

// Shortest text that reads back as the same float, with ".0" on integral values.
void floatText(float f, std::string& out) {
  // NaN and infinity leave early, or the rule at the end would make them "nan.0" and "inf.0".
  if (std::isnan(f)) {
    out += "nan";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  // No NUL is written, so the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view t(buf, r.ptr - buf);
  out += t;
  // 2 becomes "2.0", while "1e+20" stays because of its 'e'.
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

PlayheadLog& PlayheadLog::shared() {
  static PlayheadLog log;
  return log;
}

PlayheadLog::PlayheadLog() {
  if (!std::getenv("MAROVEK_DVSLOG")) return;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  std::filesystem::path dir = std::filesystem::path(home) / "Library" / "Logs";
  std::error_code ec;
  // With ec given, a failure does not throw; if the folder is missing, fopen fails too and the log
  // stays closed.
  std::filesystem::create_directories(dir, ec);
  file_ = std::fopen((dir / "marovek-playhead.log").c_str(), "we");
}

void PlayheadLog::write(double at, int deck, const OSCMessage& m) {
  if (!file_) return;
  std::string text = line(at, deck, m);
  std::fwrite(text.data(), 1, text.size(), file_);
  // Flushed line by line, so finished lines survive a crash of the process.
  std::fflush(file_);
}

std::string PlayheadLog::line(double at, int deck, const OSCMessage& m) {
  char head[64];
  std::snprintf(head, sizeof head, "%.1f %d", at, deck);
  std::string out = head;
  for (const auto& a : m.args) {
    out += ' ';
    if (auto* i = std::get_if<int32_t>(&a)) {
      out += "i(" + std::to_string(*i) + ")";
    } else if (auto* f = std::get_if<float>(&a)) {
      out += "f(";
      floatText(*f, out);
      out += ")";
    } else if (auto* s = std::get_if<std::string>(&a)) {
      out += "s(\"" + *s + "\")";
    } else {
      out += "b(" + std::to_string(std::get<OSCBlob>(a).bytes.size()) + " bytes)";
    }
  }
  out += '\n';
  return out;
}

}  // namespace marovek

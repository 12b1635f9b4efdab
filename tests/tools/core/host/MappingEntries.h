#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace marovek::test {

// One control entry of a mapping document, read back for checks.
struct MappingEntry {
  int channel = 0;
  bool note = false;     // else a controller
  std::string dataType;  // empty for notes
  int number = -1;
  std::string text;  // the entry's lines, "<control" to "</control>", no final line feed

  std::tuple<int, bool, int> key() const { return {channel, note, number}; }
};

// Splits a document into its control entries. A line that does not parse leaves a default
// field behind, which the checks then report.
inline std::vector<MappingEntry> mappingEntries(std::string_view doc) {
  constexpr std::string_view open = "    <control ";
  constexpr std::string_view close = "    </control>";
  const auto attr = [](std::string_view line, std::string_view name) -> std::string {
    const std::string key = " " + std::string(name) + "=\"";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    const size_t from = at + key.size();
    const size_t to = line.find('"', from);
    return std::string(line.substr(from, to == std::string_view::npos ? 0 : to - from));
  };
  const auto toInt = [](const std::string& s) { return s.empty() ? -1 : std::stoi(s); };

  std::vector<MappingEntry> out;
  size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    const size_t end = doc.find(close, pos);
    if (end == std::string_view::npos) break;
    MappingEntry e;
    e.text = std::string(doc.substr(pos, end + close.size() - pos));
    const std::string_view first = std::string_view(e.text).substr(0, e.text.find('\n'));
    e.channel = toInt(attr(first, "channel"));
    e.note = attr(first, "event_type") == "Note On";
    e.dataType = attr(first, "data_type");
    e.number = toInt(attr(first, "control"));
    out.push_back(std::move(e));
    pos = end + close.size();
  }
  return out;
}

}  // namespace marovek::test

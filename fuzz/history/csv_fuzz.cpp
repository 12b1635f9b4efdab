// A history day file of any bytes through the CSV reader; then the input cut into values (at
// zero bytes, the first byte giving the number of columns), written as cells under a header
// and read back: every value must come back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"
#include "tools/core/host/History.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marovek;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const History::Rows rows = History::parse(std::string(in));
  const size_t cols = rows.names().size();
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < cols; ++c)
      if (!isValidUtf8(rows.value(r, c))) __builtin_trap();

  if (in.empty()) return 0;
  const size_t width = 1 + static_cast<unsigned char>(in[0]) % 8;
  std::vector<std::string> values;
  for (size_t at = 1; at <= in.size();) {
    const size_t end = std::min(in.find('\0', at), in.size());
    values.push_back(sanitizeUtf8(in.substr(at, end - at)));
    at = end + 1;
  }
  std::string text = "\xEF\xBB\xBF";
  for (size_t c = 0; c < width; ++c) text += (c ? ",h" : "h") + std::to_string(c);
  text += "\n";
  const size_t nrows = (values.size() + width - 1) / width;
  for (size_t r = 0; r < nrows; ++r) {
    for (size_t c = 0; c < width; ++c) {
      const size_t i = r * width + c;
      text += (c ? "," : "") + History::cell(i < values.size() ? values[i] : std::string());
    }
    text += "\n";
  }
  const History::Rows back = History::parse(text);
  if (back.size() != nrows || back.names().size() != width) __builtin_trap();
  for (size_t i = 0; i < values.size(); ++i)
    if (back.value(i / width, i % width) != values[i]) __builtin_trap();
  return 0;
}

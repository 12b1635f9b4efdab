/*
 * Lists USB devices from a sysfs-style tree with one folder per device. UsbDevices::list collects
 * the folder names, sorts them with busOrder so that the result does not depend on directory
 * order, and reads each folder's attributes through firstLine and hex16. A folder with no product
 * file is left out, whereas a missing or malformed id only leaves the key empty.
 */
#include "platform/UsbDevices.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

namespace marovek {

namespace {

// sysfs attributes are one short line; a fake tree may hold anything.
constexpr size_t kMaxLine = 4096;

std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line(kMaxLine, '\0');
  // Stores at most 4095 characters and a terminator, which the resize below looks for. An empty
  // file sets no bad bit, so it gives an empty string, not a missing value.
  in.getline(line.data(), static_cast<std::streamsize>(line.size()));
  if (in.bad()) return std::nullopt;
  line.resize(std::char_traits<char>::length(line.c_str()));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<unsigned> hex16(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : *text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Bus order: "1-2" before "1-10", hubs before the devices behind them.
bool busOrder(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = a.find_first_not_of("0123456789", i), ej = b.find_first_not_of("0123456789", j);
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // Drops leading zeros but keeps one digit: for "000" the search finds nothing and the
      // minimum is 2, leaving "0".
      na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
      // Without leading zeros the longer run is the larger number, so runs of any length compare
      // without overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei == std::string::npos ? a.size() : ei;
      j = ej == std::string::npos ? b.size() : ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
  }
  // When one name is the start of the other, the shorter goes first: "1-1" before "1-1.2". Equal
  // names give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<UsbDevices::Device> UsbDevices::list(const std::string& root) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Interfaces ("1-1:1.0") carry no product of their own.
      if (n.empty() || n[0] == '.' || n.find(':') != std::string::npos) continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), busOrder);
  std::vector<Device> out;
  for (const auto& n : names) {
    std::string dir = root + "/" + n + "/";
    auto product = firstLine(dir + "product");
    if (!product) continue;
    auto vendor = hex16(firstLine(dir + "idVendor"));
    auto id = hex16(firstLine(dir + "idProduct"));
    std::string key;
    if (vendor && id) {
      char buf[16];
      // hex16 caps both values at 0xFFFF, so the key has ten characters; ids "1234" and "abc" give
      // "v1234p0abc".
      std::snprintf(buf, sizeof buf, "v%04xp%04x", *vendor, *id);
      key = buf;
    }
    out.push_back({*product, key});
  }
  return out;
}

}  // namespace marovek

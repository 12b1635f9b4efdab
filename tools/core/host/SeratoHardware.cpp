// DJ hardware Serato maps itself, and Serato's own remapping switched off for it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Clock.h"
#include "platform/Preferences.h"
#include "platform/UsbDevices.h"
#include "shared/JS.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

namespace {

constexpr const char* DOMAIN_NAME = "com.serato.seratodj";
constexpr unsigned APPLE = 1452;

// The casts to unsigned char are needed because std::tolower is undefined for the negative values
// a plain char can hold. Only the prefix's length is compared.
bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Device keys "v%04xp%04x" found in a text, in order.
std::vector<std::string> deviceKeys(std::string_view text) {
  // Lower-case digits only, as %04x prints them; a key with A to F in capitals is passed over.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::vector<std::string> out;
  for (size_t i = 0; i + 10 <= text.size();) {
    std::string_view k = text.substr(i, 10);
    bool ok = k[0] == 'v' && k[5] == 'p';
    for (size_t j : {1, 2, 3, 4, 6, 7, 8, 9}) ok = ok && hex(k[j]);
    if (ok) {
      out.emplace_back(k);
      i += 10;
    } else {
      // The window moves one byte after a mismatch and ten after a match, so keys written without
      // a separator are still split: "v1234pabcdv0001p0002" gives two.
      ++i;
    }
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Sets a key in place (the first of its entries), dropping later duplicates.
void setKey(Preferences::Dict& dict, const std::string& key, std::string value) {
  // std::exchange returns the old flag, so the first matching entry is kept and each later one is
  // erased.
  bool seen = false;
  std::erase_if(
      dict, [&](const Preferences::Entry& e) { return e.key == key && std::exchange(seen, true); });
  auto it = std::find_if(dict.begin(), dict.end(), [&](const auto& e) { return e.key == key; });
  if (it != dict.end())
    it->value = {std::move(value)};
  else
    dict.push_back({key, {std::move(value)}});
}

// No separator is needed: a key is 10 characters long, so deviceKeys can split the text again.
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += k;
  return out;
}

}  // namespace

bool SeratoHost::djName(std::string_view name) {
  static constexpr std::string_view PREFIXES[] = {
      "AMX",     "DDJ-",   "DJM-",    "XDJ-",      "CDJ-",      "FLX",       "Rane",
      "SEVENTY", "TWELVE", "Reloop",  "Mixtrack",  "Mixstream", "Party Mix", "Prime",
      "Denon",   "Numark", "Pioneer", "Roland DJ", "DJControl", "Traktor",   "Kontrol S"};
  for (auto p : PREFIXES)
    if (startsNoCase(name, p)) return true;
  auto digitAt = [&](size_t i) { return i < name.size() && name[i] >= '0' && name[i] <= '9'; };
  // NS[0-9], SC[0-9]
  if ((startsNoCase(name, "NS") || startsNoCase(name, "SC")) && digitAt(2)) return true;
  // DJ-?(202|505|707|808)
  if (startsNoCase(name, "DJ")) {
    // One dash at most is dropped, so "DJ-505" and "dj505 MK2" both match while "DJ--505" does
    // not.
    std::string_view rest = name.substr(2);
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    for (std::string_view model : {"202", "505", "707", "808"})
      if (rest.starts_with(model)) return true;
  }
  return false;
}

// A remembered name matches case-sensitively, either whole or followed by a blank: "Mixer" covers
// "Mixer 2" but not "Mixers".
bool SeratoHost::isPrimary(std::string_view name) const {
  if (djName(name)) return true;
  for (const auto& h : hardware)
    if (name == h || (name.size() > h.size() && name.starts_with(h) && name[h.size()] == ' '))
      return true;
  return false;
}

std::vector<SeratoHost::UsbDevice> SeratoHost::usbDevices(const std::string& root) {
  std::vector<UsbDevice> out;
  for (auto& d : UsbDevices::list(root)) {
    if (d.key.size() != 10) continue;  // no ids
    // Characters 1 to 4 are the vendor id in hex: "05ac" gives 1452, which is APPLE.
    unsigned vendor = std::stoul(d.key.substr(1, 4), nullptr, 16);
    if (vendor == 0 || vendor == APPLE) continue;
    out.push_back({std::move(d.name), std::move(d.key)});
  }
  return out;
}

// Moves the keys of attached primary devices from the enabled list to the disabled one, at most
// once per 15 seconds. A key that reaches remapDone is not touched again, so a user who switches
// remapping back on for that device keeps it.
void SeratoHost::syncRemap() {
  if (!consent || nowMs() - remapCheckedAt < 15000) return;
  remapCheckedAt = nowMs();
  Preferences prefs(DOMAIN_NAME);
  auto pref = [&](const char* key) {
    auto text = prefs.text(key);
    return text ? deviceKeys(*text) : std::vector<std::string>{};
  };
  std::vector<std::string> enabled = pref("midi_device_enabled");
  std::vector<std::string> disabled = pref("midi_device_disabled");
  std::vector<std::string> names, handled;
  for (const auto& d : usbDevices(usbRoot)) {
    if (!isPrimary(d.name)) continue;
    if (has(remapDone, d.key) || has(handled, d.key)) continue;
    // A device in neither list is left out of handled, so a later pass looks at it again.
    if (!has(enabled, d.key) && !has(disabled, d.key)) continue;
    // A device that is already disabled counts as handled too: it is remembered without a
    // preferences write.
    handled.push_back(d.key);
    if (auto it = std::find(enabled.begin(), enabled.end(), d.key); it != enabled.end()) {
      enabled.erase(it);
      disabled.push_back(d.key);
      names.push_back(d.name);
    }
  }
  // While Serato runs, nothing is written or remembered, so the same devices come up again on a
  // later pass.
  if (handled.empty() || running()) return;
  if (!names.empty()) {
    // Both keys in one write: a device must never be dropped from one and missing from the
    // other.
    errno = 0;
    // A missing file starts from an empty dictionary. An existing file that cannot be read leaves
    // dict empty-handed and stops the write, which would otherwise replace the user's other
    // settings with these two keys.
    std::optional<Preferences::Dict> dict = Preferences::Dict{};
    if (!Preferences::path(DOMAIN_NAME).empty() &&
        ::access(Preferences::path(DOMAIN_NAME).c_str(), F_OK) == 0)
      dict = prefs.read();
    bool ok = false;
    if (dict) {
      setKey(*dict, "midi_device_enabled", joined(enabled));
      setKey(*dict, "midi_device_disabled", joined(disabled));
      ok = prefs.write(*dict);
    }
    if (!ok) {
      if (!failed.remap) {
        // errno was cleared before the attempt, so a non-zero value here was set during it and not
        // by earlier work.
        std::string why = !dict   ? "файл настроек не читается"
                          : errno ? std::strerror(errno)
                                  : "ошибка записи";
        logLine("родные пульты Serato: не записал (" + why + ")");
      }
      // The flag keeps a repeated failure out of the log. Returning before remapDone grows means
      // the change is tried again.
      failed.remap = true;
      return;
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    logLine("родные пульты Serato: выключено «Allow Serato Hardware Remapping» — " + list +
            " (наш маппинг их не касается)");
  }
  // Must come before the write below, which replaces the whole file and would lose names that
  // could not be read at start.
  readListAgain(Support::dir() + "/remap-off.json", remapDone);
  for (const auto& k : handled)
    if (!has(remapDone, k)) remapDone.push_back(k);
  JS::Array arr;
  for (const auto& k : remapDone) arr.emplace_back(k);
  std::string error;
  if (!SettingsFile::write(Support::dir() + "/remap-off.json", JS(std::move(arr)).text(), &error))
    logLine("не сохранил remap-off.json (" + error + ")");
}

}  // namespace marovek

// Zozuv Ozaz presets: the list in memory, pitch-presets.json, and the routes that read and set
// them.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/SettingsFile.h"
#include "tools/core/Core.h"
#include "tools/media/Utf.h"

namespace marovek {

namespace {

const char* const PRESETS_FILE = "pitch-presets.json";

std::string presetsPath() { return Core::SUPPORT() + "/" + PRESETS_FILE; }

// Every member must be a preset object; anything else is left out.
const SettingsFile::Check& presetsCheck() {
  static const auto check =
      SettingsFile::members([](const JS& p) { return p.object() != nullptr; });
  return check;
}

}  // namespace

void Core::loadPresets() {
  auto v = SettingsFile::read(presetsPath(), presetsCheck(), log);
  if (!v || !v->object()) return;
  // Read again after a read that failed: what is held now stays, the file adds the rest.
  JS merged{JS::Object(presets)};
  SettingsFile::addMissing(merged, *v);
  presets = *merged.object();
}

std::optional<JS> Core::preset(const std::string& file) const {
  for (auto it = presets.rbegin(); it != presets.rend(); ++it)
    if (it->first == file) return it->second;
  return std::nullopt;
}

std::optional<std::string> Core::savePresetFile(const std::string& file, int cue,
                                                const std::vector<int>& k, const std::string& label,
                                                std::optional<int> note) {
  if (file.empty()) return std::nullopt;
  // The file could not be read before: its presets join the list before it is written.
  if (SettingsFile::unread(presetsPath())) loadPresets();
  auto storedKey = [&] {
    auto p = preset(file);
    const JS* key = p ? (*p)["key"] : nullptr;
    return key && key->string() ? *key->string() : std::string();
  };
  std::string key;
  auto holder = std::find_if(decks.begin(), decks.end(),
                             [&](const std::shared_ptr<Deck>& d) { return d->file == file; });
  if (holder != decks.end() && !(*holder)->tagKey.empty())
    key = (*holder)->tagKey;
  else
    key = storedKey();

  const auto before = presets;
  if (!k.empty()) {
    JS::Object o{{"k", JS::ints(k)}, {"c", cue}};
    if (!key.empty()) o.emplace_back("key", key);
    if (note) o.emplace_back("n", *note);
    auto it = std::find_if(presets.begin(), presets.end(),
                           [&](const auto& e) { return e.first == file; });
    if (it != presets.end())
      it->second = JS(std::move(o));
    else
      presets.emplace_back(file, JS(std::move(o)));
  } else {
    std::erase_if(presets, [&](const auto& e) { return e.first == file; });
  }

  std::string error;
  if (!SettingsFile::write(presetsPath(), pretty(JS(JS::Object(presets)), 1, 0), &error)) {
    // What is not on disk does not hold: the list stays as the file has it, and the decks
    // holding the file send their preset again so the phone shows the one still in force.
    presets = before;
    log(label + ": пресет Zozuv Ozaz не сохранён (" + error + ") — " + file);
    for (int d = 0; d < DECKS; ++d)
      if (decks[d]->file == file) phone->dirty(d);
    return error;
  }

  std::string what;
  if (k.empty()) {
    what = "удалён";
  } else {
    what = "[";
    for (size_t i = 0; i < k.size(); ++i) {
      if (i) what += ' ';
      what += std::to_string(k[i]);
    }
    what += "] хоткью " + std::to_string(cue + 1);
  }
  log(label + ": пресет Zozuv Ozaz " + what + " — " + file);
  for (int d = 0; d < DECKS; ++d)
    if (decks[d]->file == file) phone->dirty(d);
  return std::nullopt;
}

std::string Core::pretty(const JS& value, int indent, int level) {
  return JS::pretty(value, indent, level);
}

void Core::routePostPresets(const HttpReq& req, HttpReply reply) {
  auto body = JS::parse(Utf::fromUtf8(req.body));
  const JS* file = body ? (*body)["file"] : nullptr;
  if (!file || !file->string() || !file->string()->starts_with("/"))
    return reply(400, std::nullopt);

  std::set<int> keys;
  if (const JS* k = (*body)["k"]; k && k->array())
    for (const JS& e : *k->array()) {
      auto v = jsNumOpt(e);
      if (v && std::isfinite(*v) && std::trunc(*v) == *v && std::fabs(*v) <= 12)
        keys.insert(static_cast<int>(*v));
    }
  std::optional<int> n;
  if (const JS* nv = (*body)["n"]) {
    auto v = nv->number();
    if (v && *v >= 0 && *v < 12 && std::trunc(*v) == *v) n = static_cast<int>(*v);
  }
  double c = jsOr(jsNum((*body)["c"]), 0);
  c = c <= 0 ? 0 : c > 7 ? 7 : std::trunc(c);

  auto error = savePresetFile(*file->string(), static_cast<int>(c),
                              std::vector<int>(keys.begin(), keys.end()), "окно на Mac", n);
  if (error) return reply(200, JS(JS::Object{{"ok", false}, {"error", *error}}));
  reply(200, JS(JS::Object{{"ok", true}}));
}

void Core::presetKeyLookups() {
  std::vector<std::string> files;
  for (const auto& [file, p] : presets) {
    const JS* key = p["key"];
    if ((!key || !key->string()) && !keyCache.contains(file)) files.push_back(file);
  }
  for (const auto& file : files) trackKey(file, [](const std::string&) {});
}

}  // namespace marovek

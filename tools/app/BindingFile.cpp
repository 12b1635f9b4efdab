/*
 * Moves one controller's bindings between the store and a JSON file. Import goes from read to
 * parse to ControllerStore::save, and its outcome arrives later through a callback; export looks
 * the map up in the store, turns it into text with write and saves that in one call. parse is
 * lenient about single members: a bad one is left out and the rest of the file still counts.
 */
#include "tools/app/BindingFile.h"

#include <cmath>
#include <climits>

#include "shared/AtomicFile.h"
#include "shared/WholeFile.h"

namespace marovek::app {

std::optional<std::string> BindingFile::read(const std::string& path) {
  WholeFile file = WholeFile::read(path, MAX_BYTES);
  if (file.got != WholeFile::Got::bytes) return std::nullopt;
  return std::move(file.bytes);
}

std::optional<BindingFile> BindingFile::parse(std::string_view text) {
  std::optional<JS> v = JS::parse(text);
  if (!v || !v->object()) return std::nullopt;
  BindingFile out;
  if (const JS* b = (*v)["bind"]; b && b->object()) {
    std::vector<BindTable::value_type> entries;
    bool texts = true;
    for (const auto& [key, id] : *b->object()) {
      if (!id.string()) {
        // One id that is not a text drops the whole table, so a file never gives half of its
        // bindings.
        texts = false;
        break;
      }
      entries.emplace_back(key, *id.string());
    }
    if (texts) out.bind = BindTable(std::move(entries));
  }
  if (const JS* k = (*v)["keys"]; k && k->object()) {
    const JS* ch = (*k)["ch"];
    std::optional<double> n = ch ? ch->number() : std::nullopt;
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined. 3.0 passes as 3; 2.5 leaves the keys unset.
    if (n && std::isfinite(*n) && *n == std::trunc(*n) && *n >= INT_MIN && *n <= INT_MAX)
      out.keys = ControllerMap::Keys{static_cast<int>(*n)};
  }
  if (const JS* d = (*v)["device"]; d && d->string() && !d->string()->empty())
    out.device = *d->string();
  return out;
}

std::string BindingFile::write(std::string_view device, const ControllerMap& map) {
  // Members are placed in sorted order: the binding table is a sorted map already.
  JS::Object bind;
  for (const auto& [key, id] : map.bind) bind.emplace_back(key, JS(id));
  // Without keys the member is left out altogether, which parse reads back as none.
  JS root = map.keys ? JS(JS::Object{{"bind", JS(std::move(bind))},
                                     {"device", JS(device)},
                                     {"keys", JS(JS::Object{{"ch", JS(map.keys->ch)}})},
                                     {"marovek", JS(1)}})
                     : JS(JS::Object{{"bind", JS(std::move(bind))},
                                     {"device", JS(device)},
                                     {"marovek", JS(1)}});
  return JS::pretty(root, 2);
}

std::string BindingFile::suggestedName(std::string_view device) {
  std::string name(device);
  // A slash would otherwise split the name into folders: "A/B" becomes "A-B.marovek".
  for (char& c : name)
    if (c == '/') c = '-';
  return name + ".marovek";
}

std::optional<std::string> BindingFile::importInto(
    ControllerStore& store, const std::optional<std::string>& target, const std::string& path,
    std::function<void(const std::string& line)> answered) {
  std::optional<std::string> text = read(path);
  if (!text) return std::nullopt;
  std::optional<BindingFile> file = parse(*text);
  if (!file) return std::nullopt;
  // The caller's target wins over the device named in the file. With neither, there is nowhere to
  // put the bindings and the "no bindings" line is returned.
  std::optional<std::string> name = target ? target : file->device;
  if (!name || (file->bind.empty() && !file->keys)) return "That file has no bindings.";
  std::string done =
      "Imported " + std::to_string(file->bind.size()) + " controls into " + *name + ".";
  // The map replaces the device's present one as a whole; nothing is merged. The callback owns its
  // copy of the line, since it may run after this function has returned.
  store.save(*name, ControllerMap{file->bind, file->keys},
             [done, answered = std::move(answered)](const std::optional<std::string>& failure) {
               if (answered) answered(failure ? "Not imported: " + *failure : done);
             });
  return std::nullopt;
}

std::optional<std::string> BindingFile::exportTo(const ControllerStore& store,
                                                 const std::string& device,
                                                 const std::string& path) {
  auto it = store.maps().find(device);
  if (it == store.maps().end()) return std::nullopt;
  size_t slash = path.rfind('/');
  // The messages show just the last part of the path.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::error_code error;
  // A write can fail without an error code being set, hence the general wording as a fallback.
  if (!AtomicFile::write(path, write(device, it->second), std::nullopt, &error))
    return "Could not save " + name + ": " + (error ? error.message() : "the write failed");
  return "Saved " + name + ".";
}

}  // namespace marovek::app

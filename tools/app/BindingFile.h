// A controller's bindings as a file the user keeps or shares ("<device>.marovek"): JSON with
// "bind", "device", "keys" and the format version "marovek", written with sorted keys.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/app/ControllerStore.h"

namespace marovek::app {

struct BindingFile {
  // The core reads no more of a request body than this; no real binding file comes near it.
  static constexpr size_t MAX_BYTES = 1024 * 1024;

  BindTable bind;
  std::optional<ControllerMap::Keys> keys;
  // None when missing, not a text or empty.
  std::optional<std::string> device;

  // The bytes of a regular file of at most MAX_BYTES, read without blocking; nothing for
  // anything else (a FIFO, a device, a folder, a bigger file, an unreadable one).
  static std::optional<std::string> read(const std::string& path);
  // Nothing unless the text is JSON with an object at its root.
  static std::optional<BindingFile> parse(std::string_view text);
  // The file's text for one device's map: indented by 2, keys sorted.
  static std::string write(std::string_view device, const ControllerMap& map);
  // "<device>.marovek" with every "/" of the name made "-".
  static std::string suggestedName(std::string_view device);

  // Imports a chosen file into `target` (or the file's own device). Returns the line to show
  // when nothing is sent ("That file has no bindings."); nothing when the file cannot be read
  // or is no JSON object, or when its map was sent: `answered` then gets the line to show once
  // the core has answered, whether it kept the map or not.
  static std::optional<std::string> importInto(
      ControllerStore& store, const std::optional<std::string>& target, const std::string& path,
      std::function<void(const std::string& line)> answered = {});
  // Writes the device's map to `path`: the result line, also when the write fails; nothing
  // when the device has no map.
  static std::optional<std::string> exportTo(const ControllerStore& store,
                                             const std::string& device, const std::string& path);
};

}  // namespace marovek::app

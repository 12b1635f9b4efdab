#include "link/MachineId.h"

#include "platform/Crypto.h"
#include "shared/SettingsFile.h"

namespace marovek::link {

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::string MachineId::load(const std::string& file, const Log& log, const Sleep& sleep) {
  for (size_t tries = 0;; ++tries) {
    if (auto text = SettingsFile::text(file, log)) {
      std::string id = trimmed(*text);
      if (id.empty()) break;
      if (tries > 0 && log) log("mac-id прочитан");
      return id;
    }
    if (!SettingsFile::unread(file)) break;
    if (tries == WAITS_MS.size()) {
      if (log) log("mac-id: работаю с id на этот запуск, файл не трогаю");
      return Crypto::uuid(Crypto::Case::lower);
    }
    sleep(std::chrono::milliseconds(WAITS_MS[tries]));
  }
  // No id yet. One that cannot be saved is new at every start, and phones see another computer
  // each time: that is said.
  std::string id = Crypto::uuid(Crypto::Case::lower);
  std::string why;
  if (!SettingsFile::write(file, id, &why, {std::nullopt, log}) && log)
    log("mac-id не сохранён (" + why + ") — id только на этот запуск");
  return id;
}

}  // namespace marovek::link

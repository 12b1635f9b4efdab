/*
 * Runs the periodic watch over Serato's process, its log and its pairing, and installs the mapping
 * file at start. The constructor only loads state; start() then sets up timers on the main queue,
 * whose ticks share wasRunning, the last known process state. processTick updates that flag and
 * triggers the mapping and remapping passes while Serato is closed, while logTick and announceTick
 * act on it to raise warnings and restart the announcement. Timers and delayed calls hold weak
 * pointers, so the object must already be owned by a shared_ptr when start() is called.
 */
#include "tools/core/host/SeratoHost.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "shared/AtomicFile.h"
#include "shared/JS.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/host/Mapping.h"

namespace marovek {

namespace {

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// The string elements of a JSON array file, in order; a damaged file is kept aside (and
// logged) before it is written over.
std::vector<std::string> stringList(const std::string& path, const SettingsFile::Log& log) {
  auto v = SettingsFile::read(
      path, SettingsFile::elements([](const JS& e) { return e.string() != nullptr; }), log);
  std::vector<std::string> out;
  if (!v || !v->array()) return out;
  for (const auto& e : *v->array())
    if (e.string()) out.push_back(*e.string());
  return out;
}

}  // namespace

// Read from the environment at each use: the real process never changes it, and tests give
// each case a home of its own.
std::string SeratoHost::XML_DIR() { return home() + "/Music/_Serato_/MIDI/xml/"; }
std::string SeratoHost::AUTO_SAVE() { return XML_DIR() + "AUTO_SAVE.xml"; }
std::string SeratoHost::LOGS() { return home() + "/Music/_Serato_/Logs/"; }
std::string SeratoHost::BACKUP_DIR() { return home() + "/Music/_Serato_/MIDI/MAROVEK backups/"; }
std::string SeratoHost::CONSENT_FILE() { return Support::dir() + "/mapping-consent"; }

// Built once, on first use, and returned by reference: 9 and 11 to 15, of which 12 is added here
// and the others come from the Mapping constants.
const std::set<int>& SeratoHost::OUR_CHANNELS() {
  static const std::set<int> channels = [] {
    std::set<int> s{12, Mapping::GLOBAL_CHANNEL};
    s.insert(Mapping::DECK_CHANNELS.begin(), Mapping::DECK_CHANNELS.end());
    return s;
  }();
  return channels;
}

// core_ is set in the initialiser list because reading the lists in the body may already log
// through it.
SeratoHost::SeratoHost(Core& core) : MAPPING_XML(Mapping::buildXml()), core_(&core) {
  std::error_code ec;
  bool marker = std::filesystem::exists(CONSENT_FILE(), ec);
  const char* app = std::getenv("MAROVEK_APP");
  consent = consentFor(app != nullptr, marker);
  auto log = [this](std::string_view line) { logLine(line); };
  hardware = stringList(Support::dir() + "/serato-hardware.json", log);
  remapDone = stringList(Support::dir() + "/remap-off.json", log);
}

// Does nothing unless SettingsFile reports the path as unread. Names already held keep their place
// and duplicates are skipped.
void SeratoHost::readListAgain(const std::string& path, std::vector<std::string>& list) {
  if (!SettingsFile::unread(path)) return;
  for (auto& name : stringList(path, [this](std::string_view line) { logLine(line); }))
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

SeratoHost::~SeratoHost() {
  for (auto& t : timers) t->cancel();
}

// Under the app, consent needs the marker file; outside it, consent is given without one.
bool SeratoHost::consentFor(bool underApp, bool markerExists) {
  return underApp ? markerExists : true;
}

void SeratoHost::logLine(std::string_view line) {
  if (core_->log) core_->log(line);
}

void SeratoHost::dirtyDecks() {
  if (!core_->phone) return;
  for (int d = 0; d < DECKS; ++d) core_->phone->dirty(d);
}

void SeratoHost::start() {
  const std::string file = XML_DIR() + std::string(MAPPING_NAME) + ".xml";
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An identical file is left alone; a missing or different one is written anew.
  if (!in || text.str() != MAPPING_XML) {
    // Only into an existing folder: without Serato's folder there is nobody to read it.
    std::error_code ec;
    if (std::filesystem::is_directory(XML_DIR(), ec) &&
        !AtomicFile::write(file, MAPPING_XML, std::nullopt, &ec))
      logLine("маппинг: «" + std::string(MAPPING_NAME) + ".xml» не записан (" + ec.message() + ")");
  }
  // Set before the first tick, so that a Serato already running or closed at start is not taken
  // for a change.
  wasRunning = running();
  syncMapping();
  every(3, [](SeratoHost& h) { h.processTick(); });
  std::weak_ptr<SeratoHost> weak = weak_from_this();
  Queue::main().asyncAfter(std::chrono::seconds(3), [weak] {
    if (auto self = weak.lock()) self->scanHardware();
  });
  every(2, [](SeratoHost& h) { h.logTick(); });
  // Counts as an announcement just made, which gives Serato 10 seconds to pair before the first
  // restart.
  announcedAt_ = nowMs();
  announcing_ = false;
  every(3, [](SeratoHost& h) { h.announceTick(); });
}

// Runs body every so many seconds, first after one full period. The timer is kept in timers until
// the destructor cancels it.
void SeratoHost::every(double seconds, std::function<void(SeratoHost&)> body) {
  std::weak_ptr<SeratoHost> weak = weak_from_this();
  auto timer = TimerSource::make(Queue::main(), [weak, body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
  auto period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  timer->schedule(period, period);
  timer->resume();
  timers.push_back(std::move(timer));
}

void SeratoHost::processTick() {
  const bool now = running();
  if (wasRunning && !now) {
    std::weak_ptr<SeratoHost> weak = weak_from_this();
    Queue::main().asyncAfter(std::chrono::seconds(4), [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->syncMapping();
      // Zero lifts syncRemap's 15-second limit, so a check made shortly before cannot swallow this
      // one.
      self->remapCheckedAt = 0;
      self->syncRemap();
    });
  } else if (!wasRunning && !now) {
    // Repeated on each tick while Serato stays closed; syncRemap limits its own rate.
    syncMapping();
    syncRemap();
  }
  wasRunning = now;
}

void SeratoHost::logTick() {
  // Read first, since the checks below use times and flags that come from the log.
  readLog();
  const double now = nowMs();
  const bool noController = wasRunning && ourPortAt > 0 && !midiOpen && now - ourPortAt > 15000;
  // Logs and refreshes the decks only on a change, not on every tick.
  if (noController != core_->noController) {
    core_->noController = noController;
    logLine(noController ? "ВНИМАНИЕ: у Serato нет основного контроллера (пульт/микшер) — кнопки "
                           "телефона Serato не принимает"
                         : "основной контроллер Serato на месте");
    dirtyDecks();
  }
  // The warning clears by itself: with a hang noted at 100000 ms it holds until 107999 and ends at
  // the first tick from 108000.
  const bool stuck = wasRunning && now - audioHangAt < 8000;
  if (stuck != core_->audioStuck) {
    core_->audioStuck = stuck;
    logLine(stuck ? "ВНИМАНИЕ: звук Serato завис (аудиопоток в macOS) — перезапустить Serato"
                  : "звук Serato снова в порядке");
    dirtyDecks();
  }
}

void SeratoHost::announceTick() {
  if (core_->paired() || announcing_ || !wasRunning || nowMs() - announcedAt_ < 10000) return;
  announcing_ = true;
  auto p = process();
  // The pid comparison only picks the message: the same pid means the process that had paired is
  // still there. The restart below happens either way.
  if (!p || !core_->pairedPid || *core_->pairedPid != p->pid)
    logLine("Serato не подключается — перезапускаю объявление");
  else
    logLine("Serato закрывается или завис (тот же процесс " + std::to_string(p->pid) +
            ") — жду, объявление перезапускаю");
  core_->serato->stop();
  // A throw from start() must not leave this function, or announcing_ would stay true and block
  // each later restart.
  try {
    core_->serato->start();
  } catch (const std::exception& e) {
    logLine(std::string("перезапуск: ") + e.what());
  }
  announcedAt_ = nowMs();
  announcing_ = false;
}

}  // namespace marovek

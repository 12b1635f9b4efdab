// The phone command dispatcher on arbitrary messages of every kind, with recording library
// and sequencer closures and a media that answers at once: nothing may crash, and what it
// stores (presets, the pad table owner) must stay within its ranges.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Queue.h"
#include "platform/VirtualClock.h"
#include "tools/core/Core.h"
#include "tools/core/phone/Media.h"

using namespace marovek;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "commands fuzz: %s\n", what);
    std::abort();
  }
}

class QuickMedia : public Media {
 public:
  FileData fileData(const std::string&) override { return {}; }
  std::optional<JS> detectNote(const std::string&, double sec, std::string_view) override {
    if (sec > 3) throw std::runtime_error("no decode");
    return JS::parse(R"({"note":1,"top":[{"note":1,"p":0.5},{"note":"x"},{"p":1e300}]})");
  }
};

std::shared_ptr<Core> makeCore() {
  char tmpl[] = "/tmp/marovek-commands-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  check(dir != nullptr, "no temporary folder");
  ::setenv("MAROVEK_SUPPORT_DIR", dir, 1);
  Media::install(std::make_shared<QuickMedia>());
  auto c = Core::create("fuzz", false, false);
  c->log = [](std::string_view) {};
  c->libOpen = [](const std::string&, bool) {};
  c->libGoto = [](int r) { check(r >= -1 && r < (1 << 15), "row"); };
  c->libGotoCrate = c->libGoto;
  c->libToggleCrate = c->libGoto;
  c->libPrepare = c->libGoto;
  c->libSearch = [](const std::string&) {};
  c->libPrep = [] {};
  c->seqEdit = [](const JS&) {};
  c->seqUpload = [](const JS&) {};
  c->runSeq = [](bool) {};
  c->stateRequest = [] {};
  c->usbSend = [](const std::string& m) { check(m.size() > 4 && m[3] == 0x06, "relay"); };
  // Keep the real navigator's "tab" off the keystroke channel.
  c->libTab = [] {};
  for (int d = 0; d < DECKS; ++d) {
    c->decks[d]->file = "/fuzz/" + std::to_string(d) + ".mp3";
    c->decks[d]->cueMs = {{0, 1000}, {3, 5000}, {7, 2000}};
    c->decks[d]->length = 300;
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both live to the end of the process: the core's queue threads may read the clock while
  // the process exits.
  static VirtualClock& clock = *new VirtualClock(1'700'000'000'000.0);
  static std::shared_ptr<Core>& core = *new std::shared_ptr<Core>(makeCore());
  if (size < 1) return 0;
  // First byte: the kind (17 to 46) and the sender; the rest is the payload.
  static const char* const senders[] = {"usb", "phone-a", "phone-b", ""};
  std::vector<uint8_t> m{0x7D, 'K', 'Q', static_cast<uint8_t>(17 + data[0] % 30)};
  m.insert(m.end(), data + 1, data + size);
  core->phoneCommand(m, senders[(data[0] / 30) % 4]);
  core->padEvent("p", data[0] & 1);
  clock.advance(std::chrono::milliseconds(size * 97 % 12000));
  Queue::runMainFor(std::chrono::milliseconds(1));

  for (const auto& [file, p] : core->presets) {
    const JS* k = p["k"];
    check(k && k->array() && !k->array()->empty(), "preset keys");
    for (const JS& v : *k->array()) {
      auto n = v.number();
      check(n && *n >= -12 && *n <= 12, "preset key range");
    }
    auto c = jsNumOpt(p["c"]);
    check(c && *c >= 0 && *c <= 7, "preset cue");
  }
  if (core->smc.owner) check(core->smc.u.contains(*core->smc.owner), "owner without a table");
  for (const auto& d : core->decks)
    if (d->detect) check(d->detect->c >= 0 && d->detect->c < 8 && d->detect->fi < 3, "detect");
  return 0;
}

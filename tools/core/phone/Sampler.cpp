/*
 * Keeps the sample player's reported values and sends them to the phones as one JSON message.
 * onAci() stores a value, and changed() works out the names for the selected bank and restarts a
 * short timer whose end calls send(). A new bank goes through readNames() first, which reads the
 * paths on a global queue and returns to the main queue to store them and call changed().
 */
#include "tools/core/phone/Sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <utility>

#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "shared/Base64.h"
#include "tools/core/serato/ArgReaders.h"

namespace marovek {

namespace {

std::vector<double>* slotArray(Sampler& s, const std::string& name) {
  if (name == "sample_player_slot_level") return &s.lv;
  if (name == "sample_player_slot_mute") return &s.mu;
  if (name == "sample_player_slot_loop") return &s.lp;
  if (name == "sample_player_slot_play_mode") return &s.pm;
  return nullptr;
}

}  // namespace

void Sampler::onAci(const std::string& name, int slot, const OSCArg* value) {
  if (name == "sample_player_master_output_select") {
    o = jsNumber(value);
    return changed();
  }
  if (name == "sample_player_volume") {
    vol = jsNumber(value);
    return changed();
  }
  if (name == "sample_player_bank_select") {
    double v = jsNumber(value);
    // The clamp would let NaN through to the int cast, so it is made 0 first; 2.5 gives bank 3,
    // and so does 7.
    if (std::isnan(v)) v = 0;
    // std::round takes halves away from zero; infinities clamp like any out-of-range value.
    int bank = static_cast<int>(std::clamp(std::round(v), 0.0, 3.0));
    if (bank == b) return;
    b = bank;
    return readNames();
  }
  if (auto* array = slotArray(*this, name)) {
    // Keeps the index valid; a status without a slot arrives as -1 and is ignored.
    if (slot < 0 || slot >= SLOTS) return;
    (*array)[static_cast<size_t>(slot)] = num0(value);
    changed();
  }
}

std::optional<std::map<std::string, std::string>> Sampler::readFiles() {
  auto root = Preferences(DOMAIN).read();
  if (!root) return std::nullopt;
  static const std::regex KEY("^sample_player_slot_load_(\\d)_(\\d)$");
  std::map<std::string, std::string> out;
  for (const auto& e : *root) {
    std::smatch m;
    // Only one-digit bank and slot numbers match: a key ending in load_1_4 is stored as "1_4", the
    // form changed() looks up.
    if (!std::regex_match(e.key, m, KEY)) continue;
    // Later entries win, as in the file's own lookups.
    if (const auto* text = std::get_if<std::string>(&e.value.v))
      out[m[1].str() + "_" + m[2].str()] = *text;
  }
  return out;
}

void Sampler::readNames() {
  std::weak_ptr<Sampler> weak = weak_from_this();
  Queue::global().async([weak] {
    auto found = readFiles();
    // A failed read leaves the earlier paths and names in place.
    if (!found) return;
    Queue::main().async([weak, found = std::move(*found)]() mutable {
      if (auto self = weak.lock()) {
        self->files = std::move(found);
        self->changed();
      }
    });
  });
}

std::string Sampler::nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // "Kick.01.wav" becomes "Kick.01", and "Kick." keeps its dot.
  auto dot = last.rfind('.');
  // "\.[^.]+$": an extension needs at least one character after its dot.
  if (dot != std::string::npos && dot + 1 < last.size()) last.resize(dot);
  return last;
}

void Sampler::changed() {
  for (int i = 0; i < SLOTS; ++i) {
    auto it = files.find(std::to_string(b) + "_" + std::to_string(i));
    n[static_cast<size_t>(i)] = it == files.end() ? std::string() : nameOf(it->second);
  }
  // Each change starts the 50 ms wait again, so the message leaves once the changes pause; json()
  // reads the values only then.
  if (timer) timer->cancel();
  std::weak_ptr<Sampler> weak = weak_from_this();
  timer = WorkItem::make([weak] {
    if (auto self = weak.lock()) self->send();
  });
  Queue::main().asyncAfter(std::chrono::milliseconds(SEND_MS), timer);
}

JS Sampler::json() const {
  JS::Array names;
  for (const auto& s : n) names.push_back(JS(s));
  JS::Object out{{"b", b},
                 {"n", JS(std::move(names))},
                 {"lv", JS::nums(lv)},
                 {"mu", JS::nums(mu)},
                 {"lp", JS::nums(lp)},
                 {"pm", JS::nums(pm)},
                 {"o", o}};
  // Left out until the first volume has been reported.
  if (vol) out.emplace_back("vol", *vol);
  return JS(std::move(out));
}

void Sampler::send() {
  if (!phonesTo) return;
  std::vector<uint8_t> bytes{0x7D, 'K', 'Q', 0x04};
  const std::string b64 = Base64::encode(json().text());
  bytes.insert(bytes.end(), b64.begin(), b64.end());
  phonesTo(bytes);
}

}  // namespace marovek

#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/host/SeratoHost.h"
#include "tools/core/phone/Usb.h"

namespace marovek {

namespace {

// The implementations the app may be told about; everything runs inside the core.
const char* const ENGINE = "native";

// An object whose members are moved in, in order: a braced list would copy every nested value
// once more at each level, and the status reply is built for every poll of the app.
class Members {
 public:
  explicit Members(size_t n) { o_.reserve(n); }
  Members&& operator()(const char* key, JS value) && {
    o_.emplace_back(key, std::move(value));
    return std::move(*this);
  }
  operator JS() && { return JS(std::move(o_)); }

 private:
  JS::Object o_;
};

JS padColors(const std::optional<JS>& last) {
  if (!last) return JS();
  const JS* c = (*last)["c"];
  JS::Array d;
  if (const JS* list = (*last)["D"]; list && list->array()) {
    for (const auto& e : *list->array()) {
      const JS* ec = e["c"];
      d.push_back(ec ? *ec : JS(JS::Array{}));
    }
  }
  return Members(2)("c", c ? *c : JS())("D", JS(std::move(d)));
}

JS engine() {
  auto one = [](bool available) -> JS {
    return Members(3)("now", JS(ENGINE))("available", available)("fellBack", false);
  };
  return Members(4)("bridge", one(false))("link", one(false))("media", one(false))(
      "core", one(true));
}

}  // namespace

JS Core::devicesJS() const {
  JS::Array out;
  if (!wifi) return JS(std::move(out));
  for (const auto& d : wifi->devices())
    if (const auto* o = d.object())
      out.push_back(Wifi::toJSOrdered(
          *o, {"id", "name", "trusted", "online", "asked", "requested", "seen", "conn"}));
  return JS(std::move(out));
}

JS Core::statusJSON() {
  // First, so that "theirs" and "conflicts" belong to the same look at Serato's mapping.
  bool installed = host ? host->installed() : false;
  JS colors = padColors(smc.last);
  JS eng = engine();

  JS::Array pads;
  pads.reserve(ctl->pads.size());
  for (const auto& p : ctl->pads) pads.push_back(Wifi::toJS(p));
  JS::Array deckList;
  deckList.reserve(decks.size());
  for (const auto& d : decks) {
    JS fa = d->fxAssign ? JS::nums(*d->fxAssign) : JS();
    deckList.push_back(Members(5)("title", d->title)("artist", d->artist)("bpm", d->bpm)(
        "waveform", d->wf != nullptr)("fa", std::move(fa)));
  }
  return Members(14)("dir", projectDir())(
      "serato", Members(4)("running", host ? host->wasRunning : false)("paired", paired())(
                    "otherRemotes", JS::strings(otherRemotes))("audioStuck", audioStuck))(
      "smcPad", !ctl->pads.empty())("pads", JS(std::move(pads)))("padRoles", ctl->roles)(
      "padColors", std::move(colors))(
      "iphone",
      Members(3)("cable", cableSeen)("midi", usb ? usb->connected() : false)(
          "wifi", JS::strings(wifi ? wifi->addresses() : std::vector<std::string>{})))(
      "devices", devicesJS())(
      "sampler", Members(5)("b", sampler->b)("lv", JS::nums(sampler->lv))(
                     "mu", JS::nums(sampler->mu))("lp", JS::nums(sampler->lp))(
                     "pm", JS::nums(sampler->pm)))(
      "mapping", Members(4)("installed", installed)("consent", host ? host->consent : false)(
                     "theirs", host ? host->mapInfo.theirs : 0)(
                     "conflicts", host ? host->mapInfo.conflicts : 0))(
      "decks", JS(std::move(deckList)))("numDecks", numDecks)("presets", presets.size())(
      "engine", std::move(eng));
}

}  // namespace marovek

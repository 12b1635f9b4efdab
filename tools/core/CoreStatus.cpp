/*
 * Builds the status reply in two forms that have to agree byte for byte: statusJSON() returns a JS
 * tree, and statusText() writes the same members straight into a string. The tree side uses
 * Members, padColors() and engine(); the text side uses Writer, writePadColors() and
 * writeEngine(); devicesJS() serves both. A member added, moved or renamed on one side needs the
 * same change at the same place on the other. Both ask the host about the mapping before anything
 * else, and both put defaults where the host, the USB link or Wi-Fi is absent.
 */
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
  // The count only reserves room; a wrong number costs a reallocation, not a member.
  explicit Members(size_t n) { o_.reserve(n); }
  // Callable only on a temporary, so a chain of calls fills one object and ends in the conversion
  // below, which moves the members out. The returned reference is valid only within that full
  // expression. Keys are appended unchecked, so a repeated key would appear twice.
  Members&& operator()(const char* key, JS value) && {
    o_.emplace_back(key, std::move(value));
    return std::move(*this);
  }
  operator JS() && { return JS(std::move(o_)); }

 private:
  JS::Object o_;
};

// Gives an empty value while no pad table has come, otherwise the table's "c" and, under "D", the
// "c" of each element.
JS padColors(const std::optional<JS>& last) {
  if (!last) return JS();
  const JS* c = (*last)["c"];
  JS::Array d;
  if (const JS* list = (*last)["D"]; list && list->array()) {
    for (const auto& e : *list->array()) {
      const JS* ec = e["c"];
      // An element without "c" still adds an empty array, so later entries keep their positions.
      d.push_back(ec ? *ec : JS(JS::Array{}));
    }
  }
  return Members(2)("c", c ? *c : JS())("D", JS(std::move(d)));
}

// Compact JSON written as it goes, in the bytes JS::text() gives for the same values.
class Writer {
 public:
  // Holds a reference to the caller's string, which must outlive the writer. Nesting is not
  // checked: each open() needs a close() with the matching bracket.
  explicit Writer(std::string& out) : out_(out) {}
  // Keys are this file's own names, which need no escape.
  Writer& key(std::string_view k) {
    sep();
    out_ += '"';
    out_.append(k);
    out_.append("\":", 2);
    // The value after the colon must not get a comma; writing that value sets the flag again. So
    // key a, 1, key b, 2 inside braces gives {"a":1,"b":2}.
    comma_ = false;
    return *this;
  }
  Writer& open(char bracket) {
    sep();
    out_ += bracket;
    comma_ = false;
    return *this;
  }
  Writer& close(char bracket) {
    out_ += bracket;
    // A closed object or array counts as a finished value, so whatever follows it needs a comma,
    // even when it was empty.
    comma_ = true;
    return *this;
  }
  Writer& boolean(bool b) {
    sep();
    out_ += b ? "true" : "false";
    return done();
  }
  Writer& num(double d) {
    sep();
    JS::number(d, out_);
    return done();
  }
  Writer& str(std::string_view s) {
    sep();
    JS::quote(s, out_);
    return done();
  }
  Writer& value(const JS& v) {
    sep();
    v.write(out_);
    return done();
  }
  Writer& null() {
    sep();
    out_ += "null";
    return done();
  }
  Writer& nums(const std::vector<double>& list) {
    open('[');
    for (double d : list) num(d);
    return close(']');
  }
  template <class L>
  Writer& strings(const L& list) {
    open('[');
    for (const auto& s : list) str(s);
    return close(']');
  }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  Writer& done() {
    comma_ = true;
    return *this;
  }
  std::string& out_;
  bool comma_ = false;  // a value came last: the next key or element needs a comma
};

// The text twin of padColors(): null without a table, null for a missing "c", and an empty array
// for an element that has none.
void writePadColors(Writer& w, const std::optional<JS>& last) {
  if (!last) {
    w.null();
    return;
  }
  w.open('{').key("c");
  if (const JS* c = (*last)["c"])
    w.value(*c);
  else
    w.null();
  w.key("D").open('[');
  if (const JS* list = (*last)["D"]; list && list->array()) {
    for (const auto& e : *list->array()) {
      if (const JS* ec = e["c"])
        w.value(*ec);
      else
        w.open('[').close(']');
    }
  }
  w.close(']').close('}');
}

void writeEngine(Writer& w) {
  w.open('{');
  // The order of the names and of the three members under each must follow engine(); only "core"
  // is reported as available.
  for (const char* name : {"bridge", "link", "media", "core"}) {
    w.key(name).open('{').key("now").str(ENGINE).key("available");
    w.boolean(std::string_view(name) == "core").key("fellBack").boolean(false).close('}');
  }
  w.close('}');
}

JS engine() {
  auto one = [](bool available) -> JS {
    return Members(3)("now", JS(ENGINE))("available", available)("fellBack", false);
  };
  return Members(4)("bridge", one(false))("link", one(false))("media", one(false))(
      "core", one(true));
}

}  // namespace

// Without Wi-Fi the list is empty, not null. Entries that are not objects are skipped, and the key
// order is given explicitly so that it does not depend on how a device stores its members.
JS Core::devicesJS() const {
  JS::Array out;
  if (!wifi) return JS(std::move(out));
  for (const auto& d : wifi->devices())
    if (const auto* o = d.object())
      out.push_back(Wifi::toJSOrdered(
          *o, {"id", "name", "trusted", "online", "asked", "requested", "seen", "conn"}));
  return JS(std::move(out));
}

// Every member is present whatever is running: without a host, for example, "running", "installed"
// and "consent" are false and "theirs" and "conflicts" are 0.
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
    // A deck with no effect assignment gets an empty value here, which statusText() writes as
    // null.
    JS fa = d->fxAssign ? JS::nums(*d->fxAssign) : JS();
    deckList.push_back(Members(5)("title", d->title)("artist", d->artist)("bpm", d->bpm)(
        "waveform", d->wf != nullptr)("fa", std::move(fa)));
  }
  // "presets" carries only the number of presets; the list itself comes from the /presets route.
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

std::string Core::statusText() {
  // In the order of statusJSON(), which is the reference for these bytes.
  bool installed = host ? host->installed() : false;
  std::string out;
  // A starting size that spares the first few reallocations; a longer reply simply grows the
  // string.
  out.reserve(1024);
  Writer w(out);
  w.open('{').key("dir").str(projectDir());
  w.key("serato").open('{').key("running").boolean(host ? host->wasRunning : false);
  w.key("paired").boolean(paired()).key("otherRemotes").strings(otherRemotes);
  w.key("audioStuck").boolean(audioStuck).close('}');
  w.key("smcPad").boolean(!ctl->pads.empty()).key("pads").open('[');
  for (const auto& p : ctl->pads) w.value(Wifi::toJS(p));
  w.close(']').key("padRoles").value(ctl->roles).key("padColors");
  writePadColors(w, smc.last);
  w.key("iphone").open('{').key("cable").boolean(cableSeen);
  w.key("midi").boolean(usb ? usb->connected() : false).key("wifi");
  // Matches the empty address list that statusJSON() puts here when there is no Wi-Fi.
  if (wifi)
    w.strings(wifi->addresses());
  else
    w.open('[').close(']');
  w.close('}').key("devices").value(devicesJS());
  w.key("sampler").open('{').key("b").num(sampler->b).key("lv").nums(sampler->lv);
  w.key("mu").nums(sampler->mu).key("lp").nums(sampler->lp).key("pm").nums(sampler->pm);
  w.close('}').key("mapping").open('{').key("installed").boolean(installed);
  w.key("consent").boolean(host ? host->consent : false);
  w.key("theirs").num(host ? host->mapInfo.theirs : 0);
  w.key("conflicts").num(host ? host->mapInfo.conflicts : 0).close('}');
  w.key("decks").open('[');
  for (const auto& d : decks) {
    w.open('{').key("title").str(d->title).key("artist").str(d->artist).key("bpm").num(d->bpm);
    w.key("waveform").boolean(d->wf != nullptr).key("fa");
    if (d->fxAssign)
      w.nums(*d->fxAssign);
    else
      w.null();
    w.close('}');
  }
  w.close(']').key("numDecks").num(numDecks);
  // The writer has one numeric form, double, so the count is converted explicitly.
  w.key("presets").num(static_cast<double>(presets.size())).key("engine");
  writeEngine(w);
  w.close('}');
  return out;
}

}  // namespace marovek

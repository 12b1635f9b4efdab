/*
 * Holds a bank of step patterns as JSON and keeps the settings file, the phones and the Bridge in
 * step with it. seqEdit(), seqUpload() and seqToggle() change the bank, then save, play and
 * broadcast in that order; bankSave() comes before the broadcast because it sets the touched flag
 * that bankText() reports. playObject() picks the current pattern and seqObject() turns it into
 * the form the Bridge gets. runSeq() starts and stops the run, and seqSync() ties it to the bars
 * of a deck. setPats and setKeys record what was set, for merging with a file that becomes
 * readable later.
 */
#include "tools/core/phone/SeqState.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/Text.h"
#include "platform/WorkItem.h"
#include "shared/Base64.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/phone/PhoneMessage.h"
#include "tools/core/serato/Deck.h"

namespace marovek {

namespace {

// Exactly DIGITS characters come out: longer text is cut and shorter text filled with '0', so a
// step's digit is found by its index alone.
std::string fit(std::string s) {
  if (s.size() > SeqState::DIGITS) s.resize(SeqState::DIGITS);
  s.append(SeqState::DIGITS - s.size(), '0');
  return s;
}

// Per-track values: an array gives entry i, anything else the same value for every track.
std::vector<std::optional<double>> perTrack(const JS* v) {
  std::vector<std::optional<double>> out;
  const JS::Array* a = v ? v->array() : nullptr;
  for (size_t i = 0; i < SeqState::TRACKS; ++i) {
    if (a)
      out.push_back(i < a->size() ? jsNumOpt(&(*a)[i]) : std::nullopt);
    else
      out.push_back(jsNumOpt(v));
  }
  return out;
}

// 0 for what is not a number, then clamped to 0...100.
double percent(std::optional<double> x) {
  if (!x || std::isnan(*x) || *x < 0) return 0;
  return std::min(*x, 100.0);
}

// 0 for what is not a positive number, else min(x, 100) / 100.
double fraction(std::optional<double> x) {
  // Written as !(x > 0) so that NaN gives 0 too; 50 gives 0.5 and 250 gives 1.
  if (!x || !(*x > 0)) return 0;
  return std::min(*x, 100.0) / 100;
}

// A length that reads as 0 means 16 steps; 20 is cut to 16 and -3 raised to 1.
int64_t loopLength(const JS* l) {
  int64_t n = jsInt32(l);
  if (n == 0) n = 16;
  return std::clamp<int64_t>(n, 1, 16);
}


// Low 8 bits of the mute mask.
JS muteMask(const JS* m) { return JS(static_cast<double>(jsInt32(m) & 0xFF)); }

JS soloTrack(const JS* so) {
  auto x = jsNumOpt(so);
  return (x && *x >= 0 && *x < SeqState::TRACKS) ? JS(*x) : JS(-1);
}

// Eight volumes in percent, or nothing when v is not an array of eight.
std::optional<JS> volumes(const JS* v) {
  if (!v || !v->array() || v->array()->size() != SeqState::TRACKS) return std::nullopt;
  JS::Array out;
  for (const auto& x : *v->array()) {
    auto n = jsNumOpt(&x);
    out.push_back(JS(!n || std::isnan(*n) ? 0.0 : std::clamp(*n, 0.0, 100.0)));
  }
  return JS(std::move(out));
}

}  // namespace

const std::string& SeqState::EMPTY() {
  static const std::string empty(DIGITS, '0');
  return empty;
}

std::string SeqState::file() { return Support::dir() + "/stepseq.json"; }

JS SeqState::defaultBank() {
  return JS(JS::Object{
      {"cur", 0}, {"pats", JS(JS::Array(PATTERNS, JS()))}, {"m", 0}, {"so", -1}, {"v", JS()}});
}

// '0' and characters outside 1-9 and a-f do not count, so a text of zeros is an empty pattern to
// cleanPat().
bool SeqState::anyDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= '1' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives a pattern in its stored form, or nothing when no step digit is set, so that an emptied
// pattern is stored as null. The mask text is kept only when it has a set digit of its own;
// seqObject() reads a missing one as zeros.
std::optional<JS> SeqState::cleanPat(const JS* p) {
  std::string s = p ? jsStr((*p)["s"]) : std::string();
  if (!anyDigit(s)) return std::nullopt;
  JS::Array sh;
  for (auto x : perTrack(p ? (*p)["sh"] : nullptr)) sh.push_back(JS(percent(x)));
  JS::Object out{{"s", fit(std::move(s))},
                 {"l", static_cast<double>(loopLength(p ? (*p)["l"] : nullptr))},
                 {"sh", JS(std::move(sh))}};
  std::string mk = p ? jsStr((*p)["mk"]) : std::string();
  if (anyDigit(mk)) out.emplace_back("mk", fit(std::move(mk)));
  return JS(std::move(out));
}

// Rebuilds the bank from a copy of its members, with the changed one in its old place or a new one
// at the end. Pointers got from the bank before the call must not be used after it.
void SeqState::bankSet(const std::string& key, JS value) {
  JS::Object pairs = bank.object() ? *bank.object() : JS::Object{};
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
  if (it != pairs.end())
    it->second = std::move(value);
  else
    pairs.emplace_back(key, std::move(value));
  bank = JS(std::move(pairs));
}

const JS* SeqState::pat(int64_t i) const {
  const JS::Array* pats = bank["pats"] ? bank["pats"]->array() : nullptr;
  if (!pats || i < 0 || i >= static_cast<int64_t>(pats->size())) return nullptr;
  const JS& p = (*pats)[static_cast<size_t>(i)];
  return p.isNull() ? nullptr : &p;
}

void SeqState::setPat(int i, std::optional<JS> p) {
  if (i < 0 || i >= PATTERNS) return;
  const JS* old = bank["pats"];
  JS::Array pats = old && old->array() ? *old->array() : JS::Array(PATTERNS, JS());
  if (pats.size() < PATTERNS) pats.resize(PATTERNS, JS());
  pats[static_cast<size_t>(i)] = p ? std::move(*p) : JS();
  bankSet("pats", JS(std::move(pats)));
}

// Gives an index that is in range whatever the file held: 3.7 gives 3, -2 gives 0 and a number too
// large gives the last pattern.
int SeqState::cur() const {
  double c = jsNum(bank["cur"]);
  if (std::isnan(c)) return 0;
  return static_cast<int>(std::clamp(std::trunc(c), 0.0, static_cast<double>(PATTERNS - 1)));
}

std::string SeqState::bankText() const {
  JS::Object pairs = bank.object() ? *bank.object() : JS::Object{};
  std::erase_if(pairs, [](const auto& p) { return p.first == "fresh"; });
  pairs.emplace_back("fresh", fresh && !touched);
  return JS(std::move(pairs)).text();
}

JS SeqState::playObject() const {
  // A "cur" that is not a number plays nothing rather than a guessed pattern.
  double c = jsNum(bank["cur"]);
  // Unlike cur(), this does not clamp: a number outside the list finds no pattern, and the empty
  // defaults below are played.
  const JS* p = std::isfinite(c) ? pat(static_cast<int64_t>(std::trunc(c))) : nullptr;
  auto member = [&](std::string_view key) -> const JS* { return p ? (*p)[key] : nullptr; };
  auto bankValue = [&](std::string_view key) {
    const JS* v = bank[key];
    return v ? *v : JS();
  };
  const JS* s = member("s");
  const JS* mk = member("mk");
  const JS* l = member("l");
  const JS* sh = member("sh");
  return JS(JS::Object{{"s", s && s->string() ? *s : JS(EMPTY())},
                       {"mk", mk ? *mk : JS()},
                       {"l", l ? *l : JS(16)},
                       {"sh", sh ? *sh : JS(JS::Array(TRACKS, JS(0)))},
                       {"m", bankValue("m")},
                       {"so", bankValue("so")},
                       {"v", bankValue("v")}});
}

JS SeqState::seqObject(const JS& o) {
  const std::string s = jsStr(o["s"]);
  const std::string k = jsStr(o["mk"]);
  auto digit = [](const std::string& text, size_t i) {
    int d = i < text.size() ? hexDigit(text[i]) : -1;
    return d < 0 ? 0 : d;
  };
  JS::Array tracks;
  for (size_t t = 0; t < TRACKS; ++t) {
    JS::Array steps;
    for (size_t st = 0; st < STEPS; ++st) {
      size_t i = t * STEPS + st;
      // Bit 0 is on, bit 1 the accent, and the upper two bits plus one the sub value: 'b' is 11,
      // binary 1011, so on, accented, sub 3. A digit that is missing or not hex counts as 0: off,
      // with sub 1.
      int d = digit(s, i);
      steps.push_back(JS(JS::Object{{"on", (d & 1) != 0},
                                    {"accent", (d & 2) != 0},
                                    {"sub", (d >> 2) + 1},
                                    {"mask", digit(k, i)}}));
    }
    tracks.push_back(JS(std::move(steps)));
  }
  const int64_t m = jsInt32(o["m"]);
  JS::Array muted, shuffle;
  for (int t = 0; t < TRACKS; ++t) muted.push_back(JS(((m >> t) & 1) != 0));
  for (auto x : perTrack(o["sh"])) shuffle.push_back(JS(fraction(x)));
  JS volume;
  if (const JS* v = o["v"]; v && v->array() && v->array()->size() == TRACKS) {
    JS::Array vs;
    for (const auto& x : *v->array()) vs.push_back(JS(fraction(jsNumOpt(&x))));
    volume = JS(std::move(vs));
  }
  JS solo;
  if (auto so = jsNumOpt(o["so"]); so && *so >= 0 && *so < TRACKS) solo = JS(*so);
  return JS(JS::Object{{"tracks", JS(std::move(tracks))},
                       {"lastStep", static_cast<double>(loopLength(o["l"]))},
                       {"shuffle", JS(std::move(shuffle))},
                       {"muted", JS(std::move(muted))},
                       {"solo", solo},
                       {"volume", volume}});
}

// Milliseconds to the next multiple of four beats: at beat 5 and 120 bpm, (8 - 5) * 60000 / 120 =
// 1500. Exactly on a multiple the wait is 0. seqSync() calls this only with a bpm above 20, so it
// does not divide by zero.
double SeqState::barWait(double beat, double bpm) {
  return (std::ceil(beat / 4) * 4 - beat) * 60000 / bpm;
}

void SeqState::start() { seqLoad(); }

void SeqState::log(std::string_view line) {
  if (logTo) logTo(line);
}

void SeqState::toBridge(std::vector<JS::Pair> pairs) {
  if (bridgeTo) bridgeTo(std::move(pairs));
}

void SeqState::seqLoad() {
  // Whatever its shape, a bank that parsed is taken, less a "pats" that is no list; a damaged
  // file is kept aside before it is written over.
  auto parsed = SettingsFile::read(
      file(),
      [](JS& v) -> std::string {
        if (!v.object()) {
          v = defaultBank();
          return "не объект JSON";
        }
        const JS* pats = v["pats"];
        if (!pats || pats->array()) return {};
        JS::Object kept;
        for (const auto& p : *v.object())
          if (p.first != "pats") kept.push_back(p);
        v = JS(std::move(kept));
        return "«pats» не массив";
      },
      [this](std::string_view line) { log("STEP SEQ: " + std::string(line)); });
  // A file that could not be read is there all the same: the phone's bank does not replace it.
  fresh = !parsed && !SettingsFile::unread(file());
  bank = parsed ? std::move(*parsed) : defaultBank();
}

void SeqState::seqEdit(const JS& e) {
  int i = cur();
  // A whole number in range picks the pattern; 2.5, -1 or no number at all leaves the edit on the
  // current one.
  if (const JS* iv = e["i"]; iv && iv->number()) {
    double n = *iv->number();
    if (std::trunc(n) == n && n >= 0 && n < PATTERNS) i = static_cast<int>(n);
  }
  userPat(i, cleanPat(&e));
  userSet("cur", i);
  userSet("m", muteMask(e["m"]));
  userSet("so", soloTrack(e["so"]));
  // Volumes that are missing or not one per track leave the bank's earlier ones.
  if (auto v = volumes(e["v"])) userSet("v", std::move(*v));
  bankSave();
  bankPlay();
  seqBroadcast(false);
}

// Taken only while the bank is still the made-up default. bankSave() sets touched, so a second
// upload is ignored, as is one that comes after an edit.
void SeqState::seqUpload(const JS& u) {
  if (touched || !fresh) return;
  const JS* pats = u["pats"];
  if (!pats || !pats->array()) return;
  JS::Array clean;
  for (size_t i = 0; i < PATTERNS; ++i) {
    auto p = i < pats->array()->size() ? cleanPat(&(*pats->array())[i]) : std::nullopt;
    clean.push_back(p ? std::move(*p) : JS());
  }
  auto v = volumes(u["v"]);
  bank = JS(JS::Object{{"cur", static_cast<double>(std::clamp<int64_t>(jsInt32(u["cur"]), 0, 15))},
                       {"pats", JS(std::move(clean))},
                       {"m", muteMask(u["m"])},
                       {"so", soloTrack(u["so"])},
                       {"v", v ? std::move(*v) : JS()}});
  // The upload replaces the whole bank, so every pattern and key counts as set by the user in
  // readAgainIfUnread().
  for (int i = 0; i < PATTERNS; ++i) setPats.insert(i);
  setKeys.insert({"cur", "m", "so", "v"});
  log("STEP SEQ: банк паттернов получен с телефона");
  bankSave();
  bankPlay();
  seqBroadcast(true);
}

void SeqState::seqToggle(int64_t track, int64_t step) {
  if (track < 0 || track >= TRACKS || step < 0 || step >= STEPS) return;
  const int c = cur();
  const JS* found = pat(c);
  JS p = found ? *found
               : JS(JS::Object{{"s", EMPTY()}, {"l", 16}, {"sh", JS(JS::Array(TRACKS, JS(0)))}});
  std::string s = jsStr(p["s"]);
  // Track 2, step 5 is digit 37; the text is lengthened with '0' when it does not reach that far.
  const size_t k = static_cast<size_t>(16 * track + step);
  if (s.size() <= k) s.append(k + 1 - s.size(), '0');
  const char d = s[k];
  int v = (d >= '0' && d <= '9')   ? d - '0'
          : (d >= 'a' && d <= 'f') ? d - 'a' + 10
          : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                   : -1;
  // An odd digit is a step that is on, and turning it off drops its accent and sub as well; an
  // even or unreadable digit becomes a plain '1'.
  s[k] = (v >= 0 && (v & 1)) ? '0' : '1';
  JS::Object pairs = p.object() ? *p.object() : JS::Object{};
  auto set = [&](const std::string& key, JS value) {
    for (auto& [name, old] : pairs)
      if (name == key) return void(old = std::move(value));
    pairs.emplace_back(key, std::move(value));
  };
  set("s", s);
  // The mask belonged to the step as it was, so the toggled step starts without one.
  if (const JS* mk = p["mk"]; mk && mk->string() && mk->string()->size() > k) {
    std::string m = *mk->string();
    m[k] = '0';
    set("mk", m);
  }
  JS edited(std::move(pairs));
  userPat(c, cleanPat(&edited));
  bankSave();
  bankPlay();
  seqBroadcast(false);
}

void SeqState::seqBroadcast(bool force) {
  std::string text = bankText();
  // An unchanged text is not sent twice unless forced. It is remembered even when there is no
  // phonesTo to send it.
  if (text == sent && !force) return;
  sent = text;
  if (!phonesTo) return;
  PhoneMessage::Bytes bytes{0x7D, 'K', 'Q', 0x05};
  const std::string b64 = Base64::encode(text);
  bytes.insert(bytes.end(), b64.begin(), b64.end());
  phonesTo(bytes);
}

void SeqState::bankSave() {
  touched = true;
  savePending = true;
  saveAfter(SAVE_MS);
}

void SeqState::saveAfter(int ms) {
  // Replaces the wait already running, so a burst of edits writes the file once, after the last
  // one.
  if (saveTimer) saveTimer->cancel();
  std::weak_ptr<SeqState> weak = weak_from_this();
  saveTimer = WorkItem::make([weak] {
    if (auto self = weak.lock(); self && self->decksOf && self->decksOf()) self->save();
  });
  Queue::main().asyncAfter(std::chrono::milliseconds(ms), saveTimer);
}

void SeqState::userSet(const std::string& key, JS value) {
  setKeys.insert(key);
  bankSet(key, std::move(value));
}

void SeqState::userPat(int i, std::optional<JS> p) {
  setPats.insert(i);
  setPat(i, std::move(p));
}

void SeqState::readAgainIfUnread() {
  if (!SettingsFile::unread(file())) return;
  // seqLoad() overwrites the bank, so the edits made meanwhile are kept here to be put back or
  // merged.
  const JS held = bank;
  seqLoad();
  if (SettingsFile::unread(file())) {
    bank = held;
    return;
  }
  // The bank held was made up at start: what the user set since stays, the file gives the
  // rest. The merged bank is what the Bridge plays and the phones show from now on.
  fresh = false;
  const JS::Array* pats = held["pats"] ? held["pats"]->array() : nullptr;
  for (int i : setPats) {
    const JS* p = pats && static_cast<size_t>(i) < pats->size() ? &(*pats)[size_t(i)] : nullptr;
    // A slot the user emptied is null in the held bank and is emptied in the file's bank too.
    setPat(i, p && !p->isNull() ? std::optional<JS>(*p) : std::nullopt);
  }
  for (const auto& key : setKeys)
    if (const JS* mine = held[key]) bankSet(key, *mine);
  setPats.clear();
  setKeys.clear();
  bankPlay();
  seqBroadcast(false);
}

void SeqState::save() {
  // A file that could not be read at start is read again, so its patterns are not written over.
  readAgainIfUnread();
  std::string error;
  if (!SettingsFile::write(file(), bank.text(), &error)) {
    // Still to be saved: tried again a little later, at the next change, and at quit.
    if (!saveFailed) log("STEP SEQ: не сохранил паттерны (" + error + ")");
    // Silences the log for further failures until a save succeeds; savePending stays set, so
    // flush() still tries.
    saveFailed = true;
    saveAfter(RETRY_MS);
    return;
  }
  savePending = false;
  saveFailed = false;
}

void SeqState::flush() {
  if (!savePending) return;
  if (saveTimer) saveTimer->cancel();
  save();
}

void SeqState::bankPlay() { setSeq(playObject()); }

void SeqState::setSeq(const JS& play) { toBridge({{"seq", seqObject(play)}}); }

void SeqState::runSeq(bool run) {
  if (run == running) return;
  running = run;
  // The sync goes out before the run message, so the Bridge is told the bar before it is told to
  // start. The force flag lets a stopped deck serve.
  if (run) seqSync(std::nullopt, true);
  toBridge({{"run", run}});
  log(std::string("STEP SEQ: ") + (run ? "старт" : "стоп") + " (дека " +
      std::to_string(master + 1) + ")");
}

void SeqState::seqSync(std::optional<int> deck, bool force) {
  if (!running && !force) return;
  const auto* decks = decksOf ? decksOf() : nullptr;
  if (!decks) return;
  std::vector<int> playing;
  for (size_t d = 0; d < decks->size(); ++d)
    if ((*decks)[d]->play != 0) playing.push_back(static_cast<int>(d));
  // The master deck is kept while it plays; otherwise the first playing deck takes over, and with
  // none playing it stays as it was.
  if (!playing.empty() && std::find(playing.begin(), playing.end(), master) == playing.end())
    master = playing.front();
  // Checked after the master is chosen, so a deck that has just become master is not turned away.
  if (deck && *deck != master) return;
  if (master < 0 || master >= static_cast<int>(decks->size())) return;
  const Deck& d = *(*decks)[static_cast<size_t>(master)];
  // A bar needs a beat grid and a tempo; !(bpm > 20) also rejects NaN.
  if (!d.grid || d.grid->marks.empty() || !(d.bpm > 20) || (d.play == 0 && !force)) return;
  const double now = hrMs();
  if (!force && now - lastSync < SYNC_GAP_MS) return;
  lastSync = now;
  const double wait = barWait(d.grid->beat(d.pos), d.bpm);
  toBridge({{"sync", JS(JS::Object{{"bpm", d.bpm}, {"beatAt", now + wait}})}});
}

}  // namespace marovek

// The step sequencer's ways out: the Bridge's clock, the phones, the save file and the decks.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "shared/AtomicFile.h"
#include "shared/Base64.h"
#include "shared/Support.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/PhoneMessage.h"
#include "tools/core/phone/SeqState.h"

namespace marovek {

namespace {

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

void SeqState::install(Core& core) {
  std::weak_ptr<Core> weak = core.weak_from_this();
  core.samplerAci = [weak](const std::string& name, int slot, const OSCArg* value) {
    if (auto c = weak.lock()) c->sampler->onAci(name, slot, value);
  };
  core.seqEdit = [weak](const JS& e) {
    if (auto c = weak.lock()) c->seq->seqEdit(e);
  };
  core.seqUpload = [weak](const JS& u) {
    if (auto c = weak.lock()) c->seq->seqUpload(u);
  };
  core.runSeq = [weak](bool run) {
    if (auto c = weak.lock()) c->seq->runSeq(run);
  };
  core.stateRequest = [weak] {
    if (auto c = weak.lock()) {
      c->sampler->send();
      c->seq->seqBroadcast(true);
    }
  };
}

void SeqState::start() {
  seqLoad();
  if (auto c = core.lock()) {
    std::weak_ptr<SeqState> weak = weak_from_this();
    c->onPlayhead = [weak](int deck) {
      if (auto self = weak.lock()) self->seqSync(deck, false);
    };
  }
}

void SeqState::log(std::string_view line) {
  if (auto c = core.lock(); c && c->log) c->log(line);
}

void SeqState::toBridge(std::vector<JS::Pair> pairs) {
  if (auto c = core.lock(); c && c->wifi) c->wifi->toBridge(pairs);
}

void SeqState::seqLoad() {
  std::ifstream in(file(), std::ios::binary);
  std::optional<JS> parsed;
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) parsed = JS::parse(text.str());
  }
  fresh = !parsed;
  bank = parsed ? std::move(*parsed) : defaultBank();
}

void SeqState::seqEdit(const JS& e) {
  int i = cur();
  if (const JS* iv = e["i"]; iv && iv->number()) {
    double n = *iv->number();
    if (std::trunc(n) == n && n >= 0 && n < PATTERNS) i = static_cast<int>(n);
  }
  setPat(i, cleanPat(&e));
  bankSet("cur", i);
  bankSet("m", muteMask(e["m"]));
  bankSet("so", soloTrack(e["so"]));
  if (auto v = volumes(e["v"])) bankSet("v", std::move(*v));
  bankSave();
  bankPlay();
  seqBroadcast(false);
}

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
  const size_t k = static_cast<size_t>(16 * track + step);
  if (s.size() <= k) s.append(k + 1 - s.size(), '0');
  const char d = s[k];
  int v = (d >= '0' && d <= '9')   ? d - '0'
          : (d >= 'a' && d <= 'f') ? d - 'a' + 10
          : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                   : -1;
  s[k] = (v >= 0 && (v & 1)) ? '0' : '1';
  JS::Object pairs = p.object() ? *p.object() : JS::Object{};
  auto set = [&](const std::string& key, JS value) {
    for (auto& [name, old] : pairs)
      if (name == key) return void(old = std::move(value));
    pairs.emplace_back(key, std::move(value));
  };
  set("s", s);
  if (const JS* mk = p["mk"]; mk && mk->string() && mk->string()->size() > k) {
    std::string m = *mk->string();
    m[k] = '0';
    set("mk", m);
  }
  JS edited(std::move(pairs));
  setPat(c, cleanPat(&edited));
  bankSave();
  bankPlay();
  seqBroadcast(false);
}

void SeqState::seqBroadcast(bool force) {
  std::string text = bankText();
  if (text == sent && !force) return;
  sent = text;
  auto c = core.lock();
  if (!c) return;
  PhoneMessage::Bytes bytes{0x7D, 'K', 'Q', 0x05};
  const std::string b64 = Base64::encode(text);
  bytes.insert(bytes.end(), b64.begin(), b64.end());
  c->phone->sysex(bytes);
}

void SeqState::bankSave() {
  touched = true;
  if (saveTimer) saveTimer->cancel();
  std::weak_ptr<SeqState> weak = weak_from_this();
  saveTimer = WorkItem::make([weak] {
    if (auto self = weak.lock(); self && !self->core.expired()) self->save();
  });
  Queue::main().asyncAfter(std::chrono::milliseconds(SAVE_MS), saveTimer);
}

void SeqState::save() {
  std::error_code error;
  if (!Support::create(&error) || !AtomicFile::write(file(), bank.text(), std::nullopt, &error))
    log("STEP SEQ: не сохранил паттерны (" + error.message() + ")");
}

void SeqState::bankPlay() { setSeq(playObject()); }

void SeqState::setSeq(const JS& play) { toBridge({{"seq", seqObject(play)}}); }

void SeqState::runSeq(bool run) {
  if (run == running) return;
  running = run;
  if (run) seqSync(std::nullopt, true);
  toBridge({{"run", run}});
  log(std::string("STEP SEQ: ") + (run ? "старт" : "стоп") + " (дека " +
      std::to_string(master + 1) + ")");
}

void SeqState::seqSync(std::optional<int> deck, bool force) {
  if (!running && !force) return;
  auto c = core.lock();
  if (!c) return;
  std::vector<int> playing;
  for (size_t d = 0; d < c->decks.size(); ++d)
    if (c->decks[d]->play != 0) playing.push_back(static_cast<int>(d));
  if (!playing.empty() && std::find(playing.begin(), playing.end(), master) == playing.end())
    master = playing.front();
  if (deck && *deck != master) return;
  if (master < 0 || master >= static_cast<int>(c->decks.size())) return;
  const Deck& d = *c->decks[static_cast<size_t>(master)];
  if (!d.grid || d.grid->marks.empty() || !(d.bpm > 20) || (d.play == 0 && !force)) return;
  const double now = hrMs();
  if (!force && now - lastSync < SYNC_GAP_MS) return;
  lastSync = now;
  const double wait = barWait(d.grid->beat(d.pos), d.bpm);
  toBridge({{"sync", JS(JS::Object{{"bpm", d.bpm}, {"beatAt", now + wait}})}});
}

}  // namespace marovek

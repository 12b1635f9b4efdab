#include "tools/core/sensing/TimecodeWatch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/TimerSource.h"
#include "shared/JS.h"
#include "shared/SettingsFile.h"
#include "shared/Support.h"
#include "tools/core/sensing/DeckPosition.h"

namespace marovek {

namespace {

using namespace std::chrono_literals;

constexpr size_t HIST = 3000;  // decoder outputs kept per pair, about 3 s

std::string scoreKey(int pair, int deck) {
  return std::to_string(pair) + "|" + std::to_string(deck);
}

std::string inputs(int pair) {
  return std::to_string(2 * pair + 1) + "–" + std::to_string(2 * pair + 2);
}

}  // namespace

std::string TimecodeWatch::FILE() { return Support::dir() + "/dvs-maps.json"; }

TimecodeWatch::TimecodeWatch() {
  if (!std::getenv("MAROVEK_DVSLOG")) return;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  const auto dir = std::filesystem::path(home) / "Library" / "Logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  dlog = std::fopen((dir / "marovek-dvs.log").c_str(), "we");
}

std::shared_ptr<TimecodeWatch> TimecodeWatch::make() {
  auto w = std::make_shared<TimecodeWatch>();
  w->queue = Queue::serial("marovek.dvs");
  return w;
}

TimecodeWatch::~TimecodeWatch() {
  if (timer) timer->cancel();
  if (reopenTimer) reopenTimer->cancel();
  if (learnTimer) learnTimer->cancel();
  engine.reset();
  if (dlog) std::fclose(dlog);
}

void TimecodeWatch::run(std::function<void()> work) {
  if (queue)
    queue->async(std::move(work));
  else
    work();
}

void TimecodeWatch::start(const std::string& name) {
  auto self = weak_from_this().lock();
  // Kept alive until the opening has run.
  run([this, self, name] { open(name); });
}

bool TimecodeWatch::streaming(int deck) const {
  std::lock_guard<std::mutex> g(lock);
  return streamingNow.count(deck) > 0;
}

void TimecodeWatch::report(int deck, double pos, double t) {
  if (deck < 0 || deck >= DECKS) return;
  auto self = weak_from_this().lock();
  run([this, self, deck, pos, t] { follow(deck, pos, t); });
}

// ---- opening an input ----

void TimecodeWatch::open(const std::string& name) {
  // Named again: nothing to do, unless its tries ran out; then it is tried anew.
  if (name == device && !gaveUp) return;
  engine.reset();
  gaveUp.reset();
  ++generation;
  device = name;
  // What was awaited or tried again was the input named before.
  endRetries();
  const auto dev = find(name);
  lostEngine.reset();
  if (!dev) {
    if (queue && !AudioInput::serverAnswers()) {
      log("DVS: сервер JACK не отвечает — открою вход «" + name + "», когда он ответит");
      awaitServer();
      return;
    }
    log("DVS: устройство «" + name + "» не найдено");
    return;
  }
  attempt(*dev);
}

void TimecodeWatch::endRetries() {
  if (reopenTimer) reopenTimer->cancel();
  reopenTimer.reset();
  retryUntil.reset();
  refusal.clear();
}

void TimecodeWatch::attempt(const AudioInput::Device& dev) {
  const std::string& name = device;
  // Linux asks no permission for capture.
  sr = dev.rate;
  nPairs = static_cast<int>(dev.ports.size() / 2);
  if (nPairs < 1) {
    log("DVS: у «" + name + "» нет входов");
    return;
  }
  // Below 1 kHz the decoder would have no hop and never finish a buffer.
  if (!TCDecoder::supports(sr)) {
    log("DVS: вход «" + name + "» не открылся: частота " + JS::number(sr) +
        " Гц не поддерживается");
    nPairs = 0;
    return;
  }
  decs.clear();
  for (int k = 0; k < nPairs; ++k) decs.emplace_back(sr);
  pairHist.assign(nPairs, {});
  samples = 0;
  // Once an opening, not again with each try.
  if (!retryUntil) loadMaps();

  // Buffers of an earlier input still on their way are dropped by their generation. The input's
  // thread hands them to the queue without taking hold of the watcher: were the last hold let go
  // there, the watcher's end would wait for that very thread to end.
  std::weak_ptr<TimecodeWatch> weak = weak_from_this();
  const uint64_t gen = generation;
  auto opened = AudioInput::open("MAROVEK DVS", dev, 2 * nPairs,
                                 [weak, gen, q = queue](AudioInput::Buffer&& b) {
                                   auto work = [weak, gen, b = std::move(b)] {
                                     auto me = weak.lock();
                                     if (me && gen == me->generation)
                                       me->audio(b.t0, b.channels, b.frames);
                                   };
                                   if (q)
                                     q->async(std::move(work));
                                   else
                                     work();
                                 });
  if (opened.input) {
    engine = std::move(opened.input);
    retryUntil.reset();
    refusal.clear();
    log("DVS: слушаю вход «" + name + "» (" + std::to_string(2 * nPairs) +
        " каналов) — тайм-код пластинок");
  } else {
    // A server just back, or busy letting a gone client go, refuses for a while, and an
    // interface whose ports are there but whose client does not run yet takes no connection:
    // tried again each second, for a while, and said once.
    refused(opened.failure == AudioInput::Failure::Select
                ? "DVS: не выбрать вход «" + name + "»"
                : "DVS: вход «" + name + "» не открылся: " + opened.error);
  }
  if (!timer && queue) {
    timer = TimerSource::make(*queue, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
    timer->schedule(0ms, 16ms);
    timer->resume();
    learnTimer = TimerSource::make(*queue, [weak] {
      if (auto self = weak.lock()) self->learn();
    });
    learnTimer->schedule(1s, 500ms);
    learnTimer->resume();
  }
}

void TimecodeWatch::audio(double t0, const std::vector<std::vector<float>>& channels,
                          int64_t frames) {
  const int64_t base = samples;
  samples += frames;
  const int pairs =
      std::min({nPairs, static_cast<int>(decs.size()), static_cast<int>(pairHist.size())});
  for (int k = 0; k < pairs; ++k) {
    // Only pairs whose two channels came can be decoded.
    const size_t r = 2 * static_cast<size_t>(k) + 1;
    if (r >= channels.size() || static_cast<int64_t>(channels[r].size()) < frames ||
        static_cast<int64_t>(channels[r - 1].size()) < frames)
      continue;
    for (const auto& o : decs[k].feed(channels[r - 1].data(), channels[r].data(), frames)) {
      const double t = t0 + static_cast<double>(o.sample - base) / sr * 1000;
      pairHist[k].push_back({t, o.v, o.level > 0.008 && o.q > 0.5});
      for (const auto& [deck, pair] : pairOf)
        if (pair == k)
          if (auto f = fus.find(deck); f != fus.end()) f->second.motion(t, o.v);
    }
    auto& h = pairHist[k];
    if (h.size() > HIST) h.erase(h.begin(), h.begin() + static_cast<long>(h.size() - HIST));
  }
}

// The input went with its JACK server, none answered when Serato named it, or its opening was
// refused: it is opened again, once a second asked for, when a server answers with the device.
void TimecodeWatch::awaitServer() {
  if (reopenTimer || !queue) return;
  std::weak_ptr<TimecodeWatch> weak = weak_from_this();
  reopenTimer = TimerSource::make(*queue, [weak] {
    if (auto self = weak.lock()) self->reopen();
  });
  reopenTimer->schedule(1s, 1s);
  reopenTimer->resume();
}

void TimecodeWatch::refused(const std::string& line) {
  ++generation;  // what the refused client captured is dropped
  if (!retryUntil)
    retryUntil = Clock::current().timerNs() +
                 std::chrono::duration_cast<std::chrono::nanoseconds>(retryFor).count();
  if (line != refusal) log(line);
  refusal = line;
  awaitServer();
}

void TimecodeWatch::reopen() {
  if (engine || device.empty()) return endRetries();
  const auto dev = find(device);
  lostEngine.reset();
  // Not back yet: a server away is waited for as long as it takes, and the tries of a refusing
  // device count from its return.
  if (!dev) return retryUntil.reset();
  // A device that refuses every opening: left alone until Serato names it again or the server
  // comes back.
  if (retryUntil && Clock::current().timerNs() >= *retryUntil) {
    log("DVS: вход «" + device + "» так и не открылся — больше не пробую");
    endRetries();
    gaveUp = AudioInput::serverReturns();
    return;
  }
  reopenTimer->cancel();
  reopenTimer.reset();
  attempt(*dev);
}

// ---- streaming ----

void TimecodeWatch::tick() {
  if (gaveUp && AudioInput::serverReturns() != *gaveUp) {
    // The server came back since the input gave up: waited for and tried as after a loss.
    gaveUp.reset();
    awaitServer();
  }
  if (engine && engine->lost()) {
    // Not closed here: libjack's own threads of the client may still be busy with the server's
    // last words, and closing it now cancels one of them where it can hold libjack's lock for
    // good. The next look for the device (a second on) lets it go.
    lostEngine = std::move(engine);
    ++generation;
    log("DVS: вход «" + device +
        "» ушёл вместе с сервером JACK — открою его снова, когда сервер вернётся");
    awaitServer();
  }
  const double now = nowMs();
  std::set<int> live;
  for (const auto& [deck, f] : fus) {
    if (quiet.count(deck) || !f.moving()) continue;
    const auto p = f.now(now);
    if (!p) continue;
    live.insert(deck);
    sink(deckPosition(deck, p->pos, p->v, now));
  }
  std::lock_guard<std::mutex> g(lock);
  streamingNow = std::move(live);
}

// ---- the follow check ----

void TimecodeWatch::follow(int deck, double pos, double t) {
  auto& list = reps[deck];
  if (!list.empty() && list.back().p == pos && t - list.back().t < 5) return;
  if (list.size() >= 200) list.erase(list.begin(), list.begin() + 100);
  list.push_back({t, pos});
  auto it = fus.find(deck);
  if (it == fus.end()) return;
  DVSFusion& f = it->second;
  if (f.rep) {
    const double predicted = f.rep->pos + f.travel(f.rep->t - f.lag, t - f.lag);
    const double err = std::fabs(predicted - pos) * 1000;
    const bool wasQuiet = quiet.count(deck) > 0;
    if (dlog && list.size() >= 2) debugLine(deck, pos, predicted, err, f, wasQuiet);
    if (err > 150) {
      ++bad[deck];
      good[deck] = 0;
    } else if (++good[deck] >= 5) {
      bad[deck] = 0;
    }
    if (bad[deck] >= 3 && !quiet.count(deck)) {
      quiet.insert(deck);
      log("DVS: дека " + std::to_string(deck + 1) + " не идёт за пластинкой (INT/THRU?) — молчу");
    }
    if (quiet.count(deck) && good[deck] >= 5) {
      quiet.erase(deck);
      log("DVS: дека " + std::to_string(deck + 1) + " снова за пластинкой");
    }
  }
  f.report(t, pos);
}

void TimecodeWatch::debugLine(int deck, double pos, double predicted, double err,
                              const DVSFusion& f, bool wasQuiet) {
  const auto& list = reps[deck];
  const double t = list.back().t;
  double v = 0;
  for (size_t i = f.hist.size(); i > 0; --i)
    if (f.hist[i - 1].t <= t - f.lag) {
      v = f.hist[i - 1].v;
      break;
    }
  if (std::fabs(v) < DVSFusion::DEAD) v = 0;
  const Rep& prev = list[list.size() - 2];
  double rate = 0;
  if (list.size() > 2) {
    const Rep& q = list[list.size() - 3];
    rate = (prev.p - q.p) / (prev.t - q.t) * 1000;
  }
  const double err2 = std::fabs(prev.p + (t - prev.t) * rate / 1000 - pos) * 1000;
  std::fprintf(dlog,
               "%.1f д%d отчёт %.4f наш %.4f ош %.1f мс | по 2 отчётам ош %.1f мс | v %.3f "
               "задержка %.0f%s\n",
               t, deck + 1, pos, predicted, err, err2, v, f.lag, wasQuiet ? " тихо" : "");
  std::fflush(dlog);
}

// ---- learning which pair drives which deck ----

void TimecodeWatch::learn() {
  const double now = nowMs();
  const double from = now - 1300, to = now - 300;
  const int pairs = std::min(nPairs, static_cast<int>(pairHist.size()));
  for (int k = 0; k < pairs; ++k) {
    const auto& h = pairHist[k];
    size_t n = 0, ok = 0;
    double E = 0;
    const Decoded* prev = nullptr;
    for (const auto& e : h) {
      if (e.t < from || e.t >= to) continue;
      ++n;
      if (e.ok) ++ok;
      if (prev && std::fabs(e.v) >= DVSFusion::DEAD) E += e.v * (e.t - prev->t) / 1000;
      prev = &e;
    }
    if (n <= 600 || static_cast<double>(ok) / static_cast<double>(n) <= 0.7 ||
        !(std::fabs(E) > 0.3))
      continue;
    std::vector<std::pair<int, double>> cands;
    for (const auto& [deck, list] : reps) {
      auto latest = [&](double lim) -> const Rep* {
        for (size_t i = list.size(); i > 0; --i)
          if (list[i - 1].t <= lim) return &list[i - 1];
        return nullptr;
      };
      const Rep* a = latest(from + 17);
      const Rep* b = latest(to + 17);
      if (!a || !b || b->t - a->t <= 600) continue;
      const double X = (b->p - a->p) * (to - from) / (b->t - a->t);
      if (std::fabs(X) > 0.2) cands.emplace_back(deck, X);
    }
    // At nominal speed every playing deck travels alike: only a lone candidate tells.
    if (std::fabs(E - 1) < 0.02 ? cands.size() != 1 : cands.empty()) continue;
    const double tol = 0.05 * std::fabs(E) + 0.01;
    for (const auto& [deck, X] : cands) {
      int& s = score[scoreKey(k, deck)];
      s = std::clamp(s + (std::fabs(X - E) < tol ? 1 : -1), -3, 8);
    }
  }
  for (int k = 0; k < nPairs; ++k) {
    int best = 0, bestScore = INT_MIN;
    for (int d = 0; d < DECKS; ++d) {
      const auto it = score.find(scoreKey(k, d));
      const int s = it == score.end() ? 0 : it->second;
      if (s > bestScore) {
        best = d;
        bestScore = s;
      }
    }
    const auto cur = pairOf.find(best);
    if (bestScore >= 4 && (cur == pairOf.end() || cur->second != k)) {
      for (auto it = pairOf.begin(); it != pairOf.end();) {
        if (it->second == k && it->first != best) {
          fus.erase(it->first);
          learnedDecks.insert(it->first);
          it = pairOf.erase(it);
        } else {
          ++it;
        }
      }
      pairOf[best] = k;
      fus[best] = DVSFusion();
      learnedDecks.insert(best);
      learnedPairs.insert(k);
      log("DVS: дека " + std::to_string(best + 1) + " — тайм-код на входах " + inputs(k) + " «" +
          device + "»");
      saveMaps();
    }
    for (const auto& [deck, pair] : pairOf) {
      if (pair != k) continue;
      const auto s = score.find(scoreKey(k, deck));
      if (s != score.end() && s->second <= -2) {
        const int d = deck;
        pairOf.erase(d);
        fus.erase(d);
        learnedDecks.insert(d);
        log("DVS: дека " + std::to_string(d + 1) + " — входы " + inputs(k) + " больше не её");
        saveMaps();
      }
      break;
    }
  }
}

// ---- saved inputs ----

std::optional<std::map<int, int>> TimecodeWatch::parseMaps(std::string_view text,
                                                           const std::string& device) {
  const auto js = JS::parse(text);
  const JS* entry = js ? (*js)[device] : nullptr;
  if (!entry) return std::nullopt;
  std::map<int, int> out;
  for (int d = 0; d < DECKS; ++d) {
    const JS* v = (*entry)[std::to_string(d)];
    const auto n = v ? v->number() : std::nullopt;
    // A value no pair can have is skipped rather than converted.
    if (!n || !std::isfinite(*n) || *n < 0 || *n >= 2147483648.0) continue;
    out[d] = static_cast<int>(std::trunc(*n));
  }
  return out;
}

// The saved pairs of every device (other devices' entries are kept as they are); a file that
// is no JSON object is kept aside (and logged) by the reading.
std::optional<JS> TimecodeWatch::readMaps() {
  return SettingsFile::read(FILE(), SettingsFile::anObject,
                            [this](std::string_view line) { log("DVS: " + std::string(line)); });
}

void TimecodeWatch::loadMaps() {
  const auto all = readMaps();
  savedUnread = !all && SettingsFile::unread(FILE());
  learnedDecks.clear();
  learnedPairs.clear();
  const auto saved = all ? parseMaps(all->text(), device) : std::nullopt;
  if (saved) takeSaved(*saved);
}

void TimecodeWatch::takeSaved(const std::map<int, int>& saved) {
  for (const auto& [d, pair] : saved) {
    if (learnedDecks.contains(d) || learnedPairs.contains(pair)) continue;
    pairOf[d] = pair;
    fus[d] = DVSFusion();
    score[scoreKey(pair, d)] = 4;
  }
  if (pairOf.empty()) return;
  std::string items;
  for (const auto& [d, p] : pairOf)
    items += (items.empty() ? "" : ", ") + std::string("дека ") + std::to_string(d + 1) + " — " +
             inputs(p);
  log("DVS: запомненные входы «" + device + "»: " + items);
}

void TimecodeWatch::saveMaps() {
  auto failed = [this](const std::string& why) {
    if (why != saveFailure) log("DVS: не сохранил dvs-maps.json (" + why + ")");
    saveFailure = why;
  };
  JS::Object all;
  const auto js = readMaps();
  // Other devices' entries are in the file: one that could not be read is not written over.
  if (!js && SettingsFile::unread(FILE())) return failed("не прочитан");
  if (std::exchange(savedUnread, false) && js)
    if (auto saved = parseMaps(js->text(), device)) takeSaved(*saved);
  if (js && js->object())
    for (const auto& [key, value] : *js->object())
      if (key != device) all.emplace_back(key, value);
  JS::Object mine;
  for (const auto& [d, p] : pairOf) mine.emplace_back(std::to_string(d), JS(p));
  all.emplace_back(device, JS(std::move(mine)));
  std::string error;
  if (!SettingsFile::write(FILE(), JS(std::move(all)).text(), &error)) return failed(error);
  saveFailure.clear();
}

}  // namespace marovek

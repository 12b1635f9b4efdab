/*
 * Reacts to a deck getting a new track, or none, in two background steps: the file's tags first,
 * then its waveform. deckChange clears what the deck held, queues the tag read on the media queue
 * and sets a timer on the main queue; whichever gets to tagsDone first ends that step and starts
 * waveform. The background work writes no deck field: results go back to the main queue and are
 * dropped when the deck's file is no longer the path they were made for.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "tools/core/Core.h"
#include "tools/core/phone/Media.h"

namespace marovek {

namespace {

using namespace std::chrono_literals;

// Waiting for a file's tags ends here, so a blocked volume cannot hold back the waveform.
constexpr auto TAGS_LIMIT = 3s;
const char* const TAGS_TIMEOUT = "таймаут 3 с — нет доступа к папке?";

// One load of a file on a deck. The tag result and the time-out share it; whichever comes
// first sets `done`, the other then does nothing.
struct Load {
  std::shared_ptr<Deck> deck;
  std::string path;
  int number = 0;  // from 1, for the log
  int index = 0;   // from 0
  double t0 = 0;
  bool done = false;
};

std::string prefix(int number) { return "дека " + std::to_string(number) + ": "; }

std::string ms(double since) { return std::to_string(static_cast<int64_t>(nowMs() - since)); }

// The tag step's end, for a result or for the time-out (data absent, error set). Main queue.
void tagsDone(const std::weak_ptr<Core>& weak, const std::shared_ptr<Load>& load,
              std::optional<Media::FileData> data, const std::string& error) {
  auto core = weak.lock();
  if (!core || load->done) return;
  // Set before the path check, so a load that was overtaken is finished for its second caller too.
  load->done = true;
  Deck& d = *load->deck;
  if (d.file != load->path) return;  // loaded again meanwhile
  const std::string head = prefix(load->number);

  if (!data) {
    core->log(head + "не прочитал теги (" + error + ")");
  } else {
    if (core->logMode)
      core->log(head + "теги прочитаны за " + ms(load->t0) +
                " мс, хоткью в файле: " + std::to_string(data->cues.size()));
    for (const auto& c : data->cues) {
      if (c.index < 0 || c.index > 7) continue;
      d.fileColors[c.index] = c.color;
      d.cueMs[c.index] = static_cast<double>(c.position);
    }
    d.loops.clear();
    for (const auto& l : data->loops)
      if (l.index >= 0 && l.index <= 7)
        d.loops.push_back(
            DeckLoop{l.index, static_cast<double>(l.start), static_cast<double>(l.end), l.name});
    d.grid = std::move(data->grid);
    // A tempo tag of "nan" or "inf" parses as a number but is no tempo.
    const auto& bpm = data->tags.bpm;
    // The fraction is cut, not rounded: 127.9 gives 127; a file without the tag gives 0.
    d.tagBpm = bpm && std::isfinite(*bpm) ? std::trunc(*bpm) : 0;
    d.tagKey = data->tags.key.value_or("");
    std::string slots;
    for (const auto& [slot, color] : d.fileColors)
      slots += (slots.empty() ? "" : ", ") + std::to_string(slot + 1);
    core->log(head + "цвета из файла для слотов " + (slots.empty() ? "—" : slots));
  }

  // Reached after a failed or late tag read as well, so the waveform is still made without tags.
  // The previous track's waveform stays on the deck until this point.
  d.wf.reset();
  core->phone->dirty(load->index);
  core->waveform(load->index, load->number, load->path);
}

}  // namespace

void Core::deckChange(int deck, const std::optional<Track>& track) {
  const int index = deck - 1;
  if (index < 0 || index >= DECKS || index >= static_cast<int>(decks.size())) return;
  Deck& d = *decks[index];
  auto field = [&](const std::optional<std::string> Track::*f) {
    return track && (*track).*f ? *((*track).*f) : std::string();
  };
  // No track, or a track without a path, leaves this empty. A relative path gets a leading slash:
  // "Music/a.mp3" becomes "/Music/a.mp3".
  std::string path = field(&Track::filePath);
  if (!path.empty() && path[0] != '/') path = "/" + path;

  d.loadedAt = nowMs();
  d.fresh.clear();
  d.title = field(&Track::title);
  d.artist = field(&Track::artist);
  // From here on, pending results for another path fail their comparison with this field.
  d.file = path;
  d.fileColors.clear();
  d.loops.clear();
  d.loopRegion.reset();
  d.cueMs.clear();
  d.trigSec.clear();
  d.pendingTrig.reset();
  d.detect.reset();
  d.grid.reset();
  d.tagBpm = 0;
  d.tagKey.clear();
  d.histSecs = 0;
  d.histDone = false;

  // No load starts for an empty deck, so tagsDone will not clear the old waveform; it is dropped
  // here.
  if (path.empty()) {
    log(prefix(deck) + "пусто");
    d.wf.reset();
    phone->dirty(index);
    return;
  }
  log(prefix(deck) + d.artist + " — " + d.title + "  [" + path + "]");

  // Holds the deck and is itself held by both closures below, so the deck stays alive while either
  // of them waits.
  auto load = std::make_shared<Load>(Load{decks[index], path, deck, index, nowMs()});
  std::weak_ptr<Core> weak = weak_from_this();
  // The capture takes Media::current() now, on the calling thread, not when the job gets its turn.
  media->async([weak, load, m = Media::current()] {
    std::optional<Media::FileData> data;
    std::string error;
    try {
      data = m->fileData(load->path);
    } catch (const std::exception& e) {
      error = e.what();
    }
    Queue::main().async([weak, load, data = std::move(data), error]() mutable {
      tagsDone(weak, load, std::move(data), error);
    });
  });
  // Not cancelled when the tags arrive in time; it then finds `done` set and returns.
  Queue::main().asyncAfter(TAGS_LIMIT,
                           [weak, load] { tagsDone(weak, load, std::nullopt, TAGS_TIMEOUT); });
}

void Core::waveform(int index, int number, const std::string& path) {
  if (index < 0 || index >= static_cast<int>(decks.size())) return;
  const double t1 = nowMs();
  std::weak_ptr<Core> weak = weak_from_this();
  media->async([weak, index, number, path, t1, m = Media::current()] {
    // Filled completely before it is handed over, so no reader on the main queue sees half a
    // waveform. A null pointer tells the main-queue step that the work failed.
    auto wave = std::make_shared<Wave>();
    std::string error;
    try {
      Waveform w = m->waveform(path);
      wave->id = fileId(path);
      wave->rate = WF_RATE;
      wave->cols = w.cols;
      wave->data = std::move(w.data);
      wave->lr = std::move(w.lr);
      wave->tr.reserve(w.tr.size());
      for (const auto& t : w.tr) wave->tr.push_back(Wave::Mark{t.c, t.s, t.k});
    } catch (const std::exception& e) {
      error = e.what();
      wave.reset();
    }
    Queue::main().async([weak, index, number, path, t1, wave, error] {
      auto self = weak.lock();
      if (!self) return;
      if (!wave) {
        self->log(prefix(number) + "волна не посчиталась (" + error + ")");
        return;
      }
      Deck& d = *self->decks[index];
      if (d.file != path) return;
      d.wf = wave;
      self->log(prefix(number) + "волна " + std::to_string(wave->cols) + " столбиков за " + ms(t1) +
                " мс");
      self->phone->sendWaveform(index);
      self->phone->dirty(index);
    });
  });
}

}  // namespace marovek

// The lists of Serato's library files, open while no database says what Serato shows: a crate's
// tracks or the whole library's. They are read off the main queue straight into the list's
// compact rows (the whole library's rows of 100,000 tracks take hundreds of milliseconds to
// read); the main queue takes a read over in the order asked, unless a newer list or the
// library's closing overtook it. A list whose read a closing overtook is read again when next
// needed: the library opened again, the crate reported again.
#include <chrono>
#include <exception>
#include <memory>

#include "platform/Clock.h"
#include "platform/Queue.h"
#include "platform/WorkItem.h"
#include "tools/core/library/CrateReader.h"
#include "tools/core/library/RowMatch.h"
#include "tools/core/nav/LibAside.h"

namespace marovek {

namespace {

struct FileList {
  Lib::OpenCrate list;
  std::optional<std::string> error;
  std::vector<std::string> cut;  // crates whose file ends inside a record
  double ms = 0;  // the read's own time
  // The watcher's track reading when the read began, and the row it stands for.
  std::string text;
  std::optional<int> cur;
};

std::shared_ptr<FileList> readFileList(const std::string& id,
                                       const std::optional<std::vector<Library::FileCrate>>& files,
                                       const std::string& text) {
  const auto t0 = std::chrono::steady_clock::now();
  auto got = std::make_shared<FileList>();
  got->list.id = id;
  if (id == "@0") {
    got->list.tracks = Library::allRows();
    got->list.name = "All";
    got->list.byTitle = true;
  } else {
    try {
      auto c = Library::crateRows(id, files);
      got->list.name = std::move(c.name);
      got->list.tracks = std::move(c.rows);
      got->cut = std::move(c.cut);
    } catch (const std::exception& e) {
      got->error = e.what();
    }
  }
  // The watcher's readings are matched in the list on the main queue while it is open: through
  // its index, made here.
  Library::indexTracks(got->list.tracks);
  got->text = text;
  if (!text.empty()) got->cur = Library::matchTrack(got->list.tracks, got->list.byTitle, text);
  got->ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return got;
}

}  // namespace

void Lib::loadFileList(const PanelItem& item) {
  const uint64_t gen = ++fileListGen;
  listLost = 0;
  // A list not read whole is read again over itself: until then it stays as it was.
  const bool again = crate && crate->id == item.id && !crate->light && crate->partial;
  const uint64_t of = crate ? crate->gen : 0;
  if (again) partialRead = gen;
  std::optional<std::vector<Library::FileCrate>> files;
  if (item.id != "@0") {
    files.emplace();
    for (const auto& r : libList()) files->push_back({r.id, r.name, r.depth, r.smart});
  }
  std::weak_ptr<Lib> weak = weak_from_this();
  auto take = [weak, gen, of, again, id = item.id](std::shared_ptr<FileList> got) {
    auto self = weak.lock();
    if (!self) return;
    if (self->partialRead == gen) self->partialRead = 0;
    const auto& shown = self->crate;
    const bool wanted = self->fileListGen == gen && shown && shown->id == id &&
                        (again ? shown->gen == of : shown->light);
    // Read again and as far as before: the phone has it already.
    const bool same = wanted && again && (got->error || !got->cut.empty()) &&
                      got->list.tracks.size() == shown->tracks.size();
    if (!wanted || same) {
      if (self->aside) self->aside->release(std::move(got));
      return;
    }
    if (got->error) {
      self->log("LIBRARY: крейт " + id + ": " + *got->error);
      // Shown empty under its own name: the phone never keeps another list's rows under it.
      got->list.name = shown->name;
    } else {
      self->logTook("загрузка крейта", got->ms);
    }
    for (const auto& c : got->cut)
      self->log("LIBRARY: крейт " + c + ": файл обрывается посреди записи — она пропущена");
    got->list.partial = got->error || !got->cut.empty();
    self->crate = std::move(got->list);
    // Sent with the list below.
    if (!self->dbMode()) {
      if (self->trackText != got->text)
        self->curFromWatch(false);
      else if (got->cur)
        self->cur = got->cur;
    }
    const double t1 = nowMs();
    self->sendCrate();
    self->logTook("отправка крейта", nowMs() - t1);
  };
  const std::string text = dbMode() ? std::string() : trackText;
  if (syncInline) return take(readFileList(item.id, files, text));
  reads()->q->async([take = std::move(take), id = item.id, files = std::move(files), text] {
    auto got = readFileList(id, files, text);
    Queue::main().async([take, got = std::move(got)]() mutable { take(std::move(got)); });
  });
}

void Lib::relist() {
  if (!crate) return;
  if (crate->partial) {
    if (crate->light || partialRead == fileListGen) return;  // its read again is on its way
  } else if (!crate->light || crate->gen != listLost) {
    return;
  }
  if (loadT) loadT->cancel();  // a load still due would read it once more
  loadFileList(PanelItem{crate->id, crate->name, 0, false, false, std::nullopt, false});
}

}  // namespace marovek

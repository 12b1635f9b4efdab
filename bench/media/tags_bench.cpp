// Tags.read of an MP3 with a 5 MB cover picture and Serato's tags, against TagLib reading the
// same tags from the same file. Reported: time against TagLib, and how much of the file was read.
#include <benchmark/benchmark.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tools/media/Serato.h"
#include "tools/media/TagFile.h"
#include "tools/media/Tags.h"

namespace marovek {
namespace {

using Clock = std::chrono::steady_clock;

// The path is worked out on the first call and kept for the life of the process, so the returned
// reference stays valid. A file already in the build tree is reused, so a change to the fixture
// script shows only once cover.mp3 is deleted.
const std::string& track() {
  static const std::string path = [] {
    const std::string dir = std::string(MAROVEK_BINARY_DIR) + "/bench-data";
    const std::string mp3 = dir + "/cover.mp3";
    if (!std::filesystem::exists(mp3)) {
      Process::runTool("/usr/bin/python3", {std::string(MAROVEK_SOURCE_DIR) +
                                                "/tests/fixtures/media/make_tag_fixtures.py",
                                            dir, "--cover-mb", "5"});
    }
    return mp3;
  }();
  return path;
}

// What both readers fetch: the two Serato objects, the tempo and the key.
size_t readTags(const std::string& path, uint64_t* bytesRead) {
  TagFile file(path);
  Tags tags = Tags::read(file);
  // Read straight after Tags::read, as the Serato parsing below works from the tags and is not
  // handed the file.
  if (bytesRead) *bytesRead = file.bytesRead();
  auto [cues, loops] = Serato::markers(tags);
  auto grid = Serato::grid(tags);
  return cues.size() + loops.size() + (grid ? grid->marks.size() : 0) + (tags.bpm ? 1 : 0) +
         (tags.key ? tags.key->size() : 0);
}

// The sum only gives the caller a result to consume. It counts object bytes and text characters
// where readTags counts cues, loops and marks, so the two totals are not comparable. The Serato
// objects are fetched here but not decoded.
size_t readTagLib(const std::string& path) {
  // The false leaves out the audio properties, which readTags does not ask for either.
  TagLib::MPEG::File file(path.c_str(), false);
  size_t n = 0;
  if (auto* tag = file.ID3v2Tag()) {
    for (auto* frame : tag->frameListMap()["GEOB"]) {
      auto* object = dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame);
      if (object && object->description().startsWith("Serato")) n += object->object().size();
    }
    for (const char* id : {"TBPM", "TKEY"})
      if (!tag->frameListMap()[id].isEmpty())
        n += tag->frameListMap()[id].front()->toString().size();
  }
  return n;
}

template <typename Fn>
double secondsPerRead(Fn fn) {
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(fn());
    runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Index 7 of 15 sorted runs is the median, so a few slow runs, such as a cold first one, hardly
  // move it.
  std::nth_element(runs.begin(), runs.begin() + 7, runs.end());
  return runs[7];
}

void BM_TagsRead(benchmark::State& state) {
  const std::string& path = track();
  uint64_t bytes = 0;
  // Timed before the state loop, so TagLib's runs stay out of the benchmark's own time.
  double taglib = secondsPerRead([&] { return readTagLib(path); });
  auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(readTags(path, &bytes));
  double ours = std::chrono::duration<double>(Clock::now() - t0).count() /
                static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  // Below 1 means faster than TagLib: 20 µs against 40 µs gives 0.5. Ours is a mean over the
  // iterations, TagLib's a median.
  state.counters["vs_taglib"] = ours / taglib;
  state.counters["bytes_read"] = static_cast<double>(bytes);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_TagsRead)->Unit(benchmark::kMicrosecond);

void BM_TagLibRead(benchmark::State& state) {
  const std::string& path = track();
  for (auto _ : state) benchmark::DoNotOptimize(readTagLib(path));
}
BENCHMARK(BM_TagLibRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marovek

BENCHMARK_MAIN();

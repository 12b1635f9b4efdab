#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/media/CallLane.h"
#include "tools/media/MediaError.h"

namespace marovek {

// Sample rate of note detection and the default of decodePCM.
inline constexpr int ANALYSIS_RATE = 22050;
// A decode's failure at its time-out.
inline constexpr const char* DECODE_TIMED_OUT = "afconvert: таймаут";

// How audio is decoded. By default in this process, by the decoding module; `program` names an
// ffmpeg program to run instead (writing its WAV into a pipe), which tests point at stand-ins.
// Both give the same samples and fail alike.
struct ConverterSettings {
  std::string program;
  double timeoutSeconds = 30.0;
  // What one decode's result may hold in memory; more fails instead of exhausting it. A whole
  // decode (decodePCM) is held: 1 GiB is about 100 minutes of 44.1 kHz stereo. A streamed one is
  // not held and has no length limit; what its sink keeps per second of audio is bounded by it.
  std::size_t maxPcmBytes = std::size_t(1) << 30;
  // Decodes running at once; further callers wait in turn for a free slot, up to the time-out
  // and 2 s (what the decodes ahead of them may take). As
  // many in-process decodes stuck past their deadline send later decodes to the converter
  // program until one of them has ended.
  int maxParallel = 3;
  // Runs the sources the decoding module declines (sample rates beyond any real audio), and
  // every decode while the module cannot be loaded or too many of its decodes are stuck.
  std::string fallbackProgram = "/usr/bin/ffmpeg";
  // The decoding module to load; empty: the one beside the program, else the build's.
  std::string module = {};
};

void setConverterSettings(const ConverterSettings& settings);
ConverterSettings converterSettings();
// The time-out in force, for the work that goes with a decode and is bounded as it is.
std::chrono::steady_clock::duration decodeTimeout();

// Decodes any audio file the converter reads (its first audio stream) to interleaved signed
// 16-bit PCM at the given channel count and rate. Fails with MediaError on the time-out
// ("afconvert: таймаут", also when no decode slot came free within it), a failure ("afconvert: код
// N", N being the status the converter program exits with on it; a FIFO or device is refused at
// once with 1), a WAV without data or an oversized decode, and with std::system_error when the
// converter cannot be started or its output cannot be read (one that never opened its output:
// ENOENT). A decode longer than maxPcmBytes fails with "файл слишком длинный для декодирования".
// Returns or fails within twice the time-out and 2 s (the look at the file and the wait for a
// slot, then the decode) whatever the file, and the first time also the loading of the decoding
// module; safe on any number of threads.
std::vector<int16_t> decodePCM(const std::string& path, int channels = 1, int rate = ANALYSIS_RATE);

// Fails as decodePCM does at once on a FIFO or a device ("afconvert: код 1"); nothing for any
// other path, one that cannot be looked at included. As cheap as one stat, so that a request
// can be refused before it waits for anything.
void refuseUnreadable(const std::string& path);
// The same on a thread of its own: a share whose server stopped answering holds a look at its
// file for good. Fails with the time-out when the look has not ended by `deadline`, and at once
// while looks at files on the same mount are left behind.
void refuseUnreadable(const std::string& path, std::chrono::steady_clock::time_point deadline);

// Runs `read`, a look at or a read of the file `path`, on `lane`, charged to the mount the file
// is on: its result, or what it throws. Fails with the time-out (DECODE_TIMED_OUT) when it has
// not ended by `deadline`, and at once while the lane holds that mount back.
template <class T>
T readWithin(CallLane& lane, const std::string& path,
             std::chrono::steady_clock::time_point deadline, std::function<T()> read) {
  auto result = lane.await<T>(std::move(read), deadline - std::chrono::steady_clock::now(),
                              CallLane::mountOf(path));
  if (!result) throw MediaError(DECODE_TIMED_OUT);
  return std::move(*result);
}

// Decodes as decodePCM does and hands the samples to `take` in order as they are decoded, in
// pieces of any length (a piece may end inside a frame); it may block to slow the decoder down.
// Fails as decodePCM does, after any number of pieces, but has no length limit: nothing is kept
// in memory beyond the pieces being handed on.
void streamDecodedPCM(const std::string& path, int channels, int rate,
                      const std::function<void(std::span<const int16_t>)>& take);

// What a streamed decode hands its work to. `started` runs once the decode has begun (work that
// can be done while the decoder starts up), `take` gets the samples as above, and `ended` runs
// once the last sample has been handed on (with a converter program, while it is still winding
// down); either may be empty. The decode's own failures come first: what `ended` throws is
// reported only when the decode itself succeeded.
struct PcmSink {
  std::function<void()> started;
  std::function<void(std::span<const int16_t>)> take;
  std::function<void()> ended;
};
void streamDecodedPCM(const std::string& path, int channels, int rate, const PcmSink& sink);

}  // namespace marovek

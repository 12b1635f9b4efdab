#pragma once

// What the media code and its audio decoding module share. The module links the decoding
// libraries, which pull some 160 shared libraries behind them: it is loaded on the first decode,
// so that processes that never decode (and those that do, until then) start without them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace marovek::audio_decoder {

struct Request {
  const char* url;  // "file:" and the absolute path
  int channels;
  int rate;
  std::chrono::steady_clock::time_point deadline;
};

// Failed carries the status the ffmpeg program exits with on the same failure. Declined: the
// source's sample rate is above MAX_SOURCE_RATE and nothing was handed on; resampling from it
// can take the resampler seconds and gigabytes (a 244-byte WAV declaring 2 GHz: 23 s, 1.4 GB),
// so it is left to the converter program, in a process of its own that the time-out can stop.
enum class Outcome { Done, TimedOut, Failed, Declined };
// Far above any real audio (768 kHz).
inline constexpr int MAX_SOURCE_RATE = 768000;
struct Result {
  Outcome outcome = Outcome::Done;
  int status = 0;
};

// A mono source fills both channels at full level, as players show it; the converter's own
// up-mix would lower it by 3 dB. Stereo passes unchanged.
inline constexpr const char* STEREO_FILTER = "pan=stereo|FL=FL+FC|FR=FR+FC";

// Gets the samples in order; what it throws ends the decode and passes through.
using Take = std::function<void(std::span<const int16_t>)>;

// The module's entry: decodes as `ffmpeg -i <url> -map 0:a:0 -c:a pcm_s16le -ac <channels>
// -ar <rate> [-af STEREO_FILTER for two channels]` does, the same samples.
using Decode = void (*)(const Request&, const Take&, Result& result);
inline constexpr const char* ENTRY = "marovek_decode_audio";
inline constexpr const char* MODULE = "libmarovek_audio_decoder.so";

}  // namespace marovek::audio_decoder

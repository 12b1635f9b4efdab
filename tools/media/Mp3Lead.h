#pragma once

#include <chrono>
#include <string>

namespace marovek {

// Seconds of audio the decoder drops in front of an MP3 that starts with a Xing or Info frame:
// that frame plus the encoder and decoder delay. The colour waveform puts this much silence in
// front so that its columns line up with the player's timeline. 0 for anything else; never fails.
double mp3LeadSeconds(const std::string& path);

// The same, read on a thread of its own: a file on a mount that hangs would hold its reader for
// good. Fails with the decode's time-out ("afconvert: таймаут") when the read has not ended by
// `deadline`, and at once while too many reads are left behind.
double mp3LeadSeconds(const std::string& path, std::chrono::steady_clock::time_point deadline);

}  // namespace marovek

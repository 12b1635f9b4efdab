#pragma once

#include <string>

namespace marovek {

// Seconds of audio the decoder drops in front of an MP3 that starts with a Xing or Info frame:
// that frame plus the encoder and decoder delay. The colour waveform puts this much silence in
// front so that its columns line up with the player's timeline. 0 for anything else; never fails.
double mp3LeadSeconds(const std::string& path);

}  // namespace marovek

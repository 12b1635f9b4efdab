// What a test's MIDI reader got, in the form it was sent in.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace marovek::test {

// PipeWire's JACK library (a test runs on it when MAROVEK_JACK_SERVER is "pipewire") carries a
// note-on of velocity 0 as the note-off of velocity 64 it stands for. The programs under test
// and their test peers send a release as a note-on of velocity 0 and never as a note-off of
// velocity 64, so on that server such a note-off is taken back to the note-on it was.
inline void toSentForm(std::vector<uint8_t>& m) {
  static const bool pipewire = [] {
    const char* s = std::getenv("MAROVEK_JACK_SERVER");
    return s && std::strcmp(s, "pipewire") == 0;
  }();
  if (pipewire && m.size() == 3 && (m[0] & 0xF0) == 0x80 && m[2] == 0x40) {
    m[0] = static_cast<uint8_t>(0x90 | (m[0] & 0x0F));
    m[2] = 0;
  }
}

}  // namespace marovek::test

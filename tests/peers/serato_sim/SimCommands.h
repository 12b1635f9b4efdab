// The simulator's spine: the stdin word commands, the stdout event lines, and the start and
// quit hooks. Each area of the simulator lives in its own Sim*.cpp and registers its words
// and hooks with the static objects below, so a new area is a new file, not an edit here.
//
//   namespace { sim::Word hello("hello", [](std::string_view rest) {
//     sim::emit("hello", {{"text", JS(rest)}});
//   }); }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/JS.h"

namespace marovek::sim {

// A word command: gets the rest of its line after the word, blanks at both ends dropped.
using Command = std::function<void(std::string_view rest)>;

// Registers a word command (a static object in the area's file). A second registration of
// one word is a programming error and aborts at start.
struct Word {
  Word(std::string word, Command fn);
};

// Runs at start, in ascending order, before the "ready" event; a hook may add fields to it
// (the window its geometry, say). Switches from SERATO_SIM_INIT have run by then.
struct StartHook {
  StartHook(int order, std::function<void(JS::Object& ready)> fn);
};

// Runs at "quit" and at the end of stdin, in descending order, before the process exits.
struct QuitHook {
  QuitHook(int order, std::function<void()> fn);
};

// Runs one command line; an empty line does nothing; an unknown word or a command that
// fails emits {"event":"error",…}. Main queue.
void run(std::string_view line);

// Writes one event line {"event": name, fields…} to stdout at once. Any thread.
void emit(std::string_view name, JS::Object fields = {});
// {"event":"error","line":…,"why":…}.
void error(std::string_view line, std::string_view why);

// Splits off the first blank-separated word of `rest`; `rest` keeps the remainder, trimmed.
std::string_view word(std::string_view& rest);
// Parses a whole text as a decimal integer in [lo, hi]; false otherwise.
bool integer(std::string_view text, long lo, long hi, long& out);

class SeratoModel;
// The library lists the window shows (SimWindow.cpp), and their redraw after a change made
// elsewhere (MIDI, switches).
SeratoModel& model();
void modelChanged();
// Rewrites the screen report file after a change of the lists, when one is kept (SimScreen.cpp).
void screenChanged();
// Queues a commit of the lists' state to master.sqlite, when one is written (SimDb.cpp).
void dbChanged();
// One MIDI message from the Bridge, taken at atMs on the monotonic clock (SimNav.cpp).
void midiIn(const std::vector<uint8_t>& bytes, double atMs);

// $HOME, where Serato keeps its files.
std::string home();

// Start-up (hooks, SERATO_SIM_INIT, "ready"), then serves stdin and the main queue forever.
[[noreturn]] void serve();
// Runs the quit hooks and ends the process with `status`.
[[noreturn]] void quit(int status);

}  // namespace marovek::sim

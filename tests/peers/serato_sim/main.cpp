// serato_sim: plays Serato DJ Pro for the tests (its process, log files and remote session so
// far). Tests install it as "…/Serato DJ Pro.app/Contents/MacOS/Serato DJ Pro" and run it
// without arguments, as Serato runs: every switch and action comes as a word command on stdin
// (or in SERATO_SIM_INIT, one command a line, run before "ready"), and every event goes out on
// stdout as one JSON line {"event": …}. The areas are the Sim*.cpp files beside this one.
#include "tests/peers/serato_sim/SimCommands.h"

int main() { marovek::sim::serve(); }

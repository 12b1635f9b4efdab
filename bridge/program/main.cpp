// MAROVEK Bridge: the phones' Wi-Fi MIDI into Serato, run by the core as a child.
#include "bridge/BridgeMain.h"

int main() { marovek::bridge::bridgeMain(); }

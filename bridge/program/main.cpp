// MAROVEK Bridge: the phones' Wi-Fi MIDI into Serato, run by the core as a child.
#include "bridge/BridgeMain.h"
#include "platform/Descriptors.h"

int main() {
  marovek::raiseDescriptorLimit();
  marovek::bridge::bridgeMain();
}

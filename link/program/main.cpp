// MAROVEK Link: the phones' Wi-Fi door, run by the core as a child.
#include "link/LinkMain.h"
#include "platform/Descriptors.h"

int main() {
  marovek::raiseDescriptorLimit();
  marovek::link::linkMain();
}

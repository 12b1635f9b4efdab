// MAROVEK Link: the phones' Wi-Fi door, run by the core as a child.
#include "link/LinkMain.h"

int main() { marovek::link::linkMain(); }

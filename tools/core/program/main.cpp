/*
 * Raises the descriptor limit before the core runs; the core's result becomes the exit code.
 */
#include "platform/Descriptors.h"
#include "tools/core/CoreMain.h"

int main(int argc, char** argv) {
  marovek::raiseDescriptorLimit();
  return marovek::CoreMain::run(argc, argv);
}

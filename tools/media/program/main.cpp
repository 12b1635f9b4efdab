// MAROVEK Media: tags, waveforms and note detection, from the command line or over the
// parent's channel.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Descriptors.h"
#include "tools/media/MediaProgram.h"

int main(int argc, char** argv) {
  marovek::raiseDescriptorLimit();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = marovek::MediaProgram::testMode(args, stdout)) return *status;
  return marovek::MediaProgram::channelMode(stdout);
}

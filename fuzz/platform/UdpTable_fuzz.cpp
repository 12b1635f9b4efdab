// The kernel's socket table is read as text; a reader must survive any line in it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/UdpPorts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder for the process, removed when it ends.
  static const struct Folder {
    std::string path;
    Folder() {
      char tmpl[] = "/tmp/udp_table_fuzz_XXXXXX";
      path = ::mkdtemp(tmpl);
      std::filesystem::create_directories(path + "/net");
    }
    ~Folder() { std::filesystem::remove_all(path); }
  } folder;
  const std::string& root = folder.path;
  {
    std::ofstream(root + "/net/udp", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::ofstream(root + "/net/udp6", std::ios::trunc);
  }
  auto all = marovek::UdpPorts::list(root);
  if (all.size() > size) std::abort();
  for (const auto& e : all) marovek::UdpPorts::holders(e.inode, root);
  marovek::UdpPorts::bound(47402, marovek::UdpPorts::loopback4(), root);
  return 0;
}

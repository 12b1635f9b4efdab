// Fake Bridge and Link for tests: wrapper scripts that run the scriptable test child in the
// child's role. Run n of child `name` records what it receives into <name>.<n>.rec and plays
// <name>.<n>.script when the test wrote one.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace marovek::test {

class FakeChildren {
 public:
  FakeChildren() {
    char tmpl[] = "/tmp/marovek-wifi-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~FakeChildren() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The executable that plays `name` ("bridge" or "link"); at `path` when one is given.
  std::string wrapper(const std::string& name, std::string path = "") const {
    if (path.empty()) path = dir + "/" + name + ".sh";
    std::ofstream(path)
        << "#!/bin/sh\n"
        << "D='" << dir << "'; N=" << name << "\n"
        << "n=$(( $(cat \"$D/$N.count\" 2>/dev/null || echo 0) + 1 ))\n"
        << "echo $n > \"$D/$N.count\"\n"
        << "export TEST_CHILD_ROLE=$N TEST_CHILD_RECORD=\"$D/$N.$n.rec\"\n"
        << "unset TEST_CHILD_SCRIPT TEST_CHILD_COMMANDS\n"
        << "[ -f \"$D/$N.$n.script\" ] && export TEST_CHILD_SCRIPT=\"$D/$N.$n.script\"\n"
        << "exec '" << MAROVEK_BINARY_DIR "/bin/test_child'\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void script(const std::string& name, int run, const std::string& text) const {
    std::ofstream(path(name, run, "script")) << text;
  }
  // The objects run `run` received, one compact JSON text each.
  std::vector<std::string> record(const std::string& name, int run) const {
    std::ifstream in(path(name, run, "rec"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // How many times the child has been started.
  int runs(const std::string& name) const {
    std::ifstream in(dir + "/" + name + ".count");
    int n = 0;
    in >> n;
    return n;
  }

  std::string dir;

 private:
  std::string path(const std::string& name, int run, const char* ext) const {
    return dir + "/" + name + "." + std::to_string(run) + "." + ext;
  }
};

}  // namespace marovek::test

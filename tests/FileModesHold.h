#pragma once

// Root passes every permission check of a file, so a test run as root sees no "Permission
// denied" from a file of mode 0000. While an object of this type lives, the calling thread
// gives up the two capabilities that let it pass (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from
// its effective set, so file modes hold for it as for a user; they come back when it goes.
// Threads started meanwhile and programs started at all are not touched: a program started by
// root gets every capability again (see withoutFileOverride() for those).

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marovek::test {

class FileModesHold {
 public:
  FileModesHold() {
    head_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &head_, was_) != 0) return;
    __user_cap_data_struct less[2] = {was_[0], was_[1]};
    less[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
    ok_ = ::syscall(SYS_capset, &head_, less) == 0;
  }
  ~FileModesHold() {
    if (ok_) ::syscall(SYS_capset, &head_, was_);
  }
  FileModesHold(const FileModesHold&) = delete;
  FileModesHold& operator=(const FileModesHold&) = delete;

  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct head_{};
  __user_cap_data_struct was_[2]{};
  bool ok_ = false;
};

// The arguments that run a program through setpriv without those capabilities (also in what
// it starts): file modes then hold for it, root or not.
inline std::vector<std::string> withoutFileOverride(const std::string& program) {
  return {"--bounding-set=-dac_override,-dac_read_search",
          "--inh-caps=-dac_override,-dac_read_search", "--", program};
}
inline const std::string SETPRIV = "/usr/bin/setpriv";

}  // namespace marovek::test

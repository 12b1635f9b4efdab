// A Link for fuzzing: a support folder of its own, the core as a sink, phones on socket pairs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/Link.h"

namespace marovek::link::fuzz {

// Builds one Link per process and hands out the same one for every input, so its state carries
// over. A target therefore calls resetTrusted first, makes its phones with fuzzPhone, may mark
// them with admitted, and ends with closeAll.
inline Link& fuzzLink() {
  static Link* link = [] {
    auto dir = std::filesystem::temp_directory_path() / ("link-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The exit handler must be a lambda without captures, so the path is static. It is constructed
    // before the handler is registered and is therefore destroyed only after the handler has run.
    static const std::filesystem::path keep = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    auto* l = new Link(dir.string(), "00000000-0000-4000-8000-000000000000", "Fuzz");
    l->toCore = [](const JS& m) { (void)m.text(); };
    l->notify = [](const std::string&, const std::string&) { return true; };
    // Answers at once, before returning, with a line break inside the name.
    l->systemName = [](const std::string&, const std::vector<std::string>&, Link::NameDone done) {
      done({"Found \n name", {}});
      return std::function<void()>();
    };
    return l;
  }();
  return *link;
}

// A known device with a real key, as the file would hold it.
inline void resetTrusted(Link& l) {
  // Devices left by an earlier input would make a result depend on the order of inputs.
  l.trusted.clear();
  l.trusted["dev"] = {{"added", JS("2025-01-01T00:00:00.000Z")},
                      {"key", JS(std::string(64, 'a'))},
                      {"name", JS("Known")}};
  l.notified.clear();
}

struct FuzzPhone {
  Link::Ptr client;
  int peer = -1;
};

inline FuzzPhone fuzzPhone(Link& l, const std::string& address = "::ffff:127.0.0.1") {
  int sv[2];
  // Non-blocking, because the targets do not read the peer end and a full buffer would otherwise
  // stall the run. On failure the client is null, which callers test.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {l.adopt(sv[0], address, false), sv[1]};
}

// Sets the admitted state directly, without any exchange of messages; the client must not be null.
inline void admitted(FuzzPhone& p, const std::string& id) {
  p.client->id = id;
  p.client->name = "Known";
  p.client->trusted = true;
  p.client->token = "0123456789abcdef";
}

// The Link closes its own end; the peer descriptor belongs to FuzzPhone and is closed here.
inline void closeAll(Link& l, std::vector<FuzzPhone>& phones) {
  for (auto& p : phones) {
    if (p.client) l.close(p.client);
    if (p.peer >= 0) ::close(p.peer);
  }
  phones.clear();
}

}  // namespace marovek::link::fuzz

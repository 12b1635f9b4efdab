// The process side: Serato's log files and its remote-control session.
//
//   log <file> <text>      appends text and a line feed to $HOME/Music/_Serato_/Logs/<file>
//                          (folders made as needed); <file> is a plain name
//   logpart <file> <text>  the same without the line feed: a line Serato is still writing
//   pair <port>            opens a remote session to 127.0.0.1:<port> as Serato does
//                          (authorise, pair) with the tests' key; {"event":"paired","ok":…}
//   drop                   closes the session; {"event":"dropped"}
// A session the core ends reports {"event":"dropped","by":"peer"}.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/FdSource.h"
#include "platform/Queue.h"
#include "tests/peers/fake_serato/FakeSerato.h"
#include "tests/peers/serato_sim/SimCommands.h"

namespace marovek::sim {

namespace {

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void appendLog(std::string_view rest, bool lineFeed, std::string_view line) {
  std::string_view file = word(rest);
  if (!plainName(file)) return error(line, "bad log file name");
  std::string dir = home() + "/Music/_Serato_/Logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string text(rest);
  if (lineFeed) text += '\n';
  int fd = ::open((dir + "/" + std::string(file)).c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return error(line, "cannot open the log file");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return error(line, "short write");
  emit("logged", {{"file", JS(file)}, {"bytes", JS(static_cast<double>(text.size()))}});
}

// The one remote session; its replies are read and dropped so the core never blocks on us.
struct Session {
  std::unique_ptr<test::FakeSerato> fake;
  std::shared_ptr<FdSource> reader;

  void close() {
    if (reader) reader->cancel();
    reader.reset();
    fake.reset();
  }
};

Session& session() {
  static Session s;
  return s;
}

void pair(std::string_view rest) {
  long port = 0;
  if (!integer(rest, 1, 65535, port)) return error(rest, "pair <port>");
  Session& s = session();
  s.close();
  s.fake = std::make_unique<test::FakeSerato>();
  bool ok = s.fake->connect(static_cast<uint16_t>(port)) && s.fake->handshake();
  if (ok) {
    s.reader = FdSource::read(s.fake->fd, Queue::main(), [] {
      Session& cur = session();
      if (!cur.fake) return;
      cur.fake->pump();
      cur.fake->received.clear();
      if (cur.fake->ended) {
        cur.close();
        emit("dropped", {{"by", JS("peer")}});
      }
    });
    s.reader->resume();
  } else {
    s.close();
  }
  emit("paired", {{"ok", JS(ok)}});
}

Word logWord("log", [](std::string_view rest) { appendLog(rest, true, rest); });
Word logPartWord("logpart", [](std::string_view rest) { appendLog(rest, false, rest); });
Word pairWord("pair", pair);
Word sessionDropWord("drop", [](std::string_view) {
  session().close();
  emit("dropped");
});
QuitHook closeSession(0, [] { session().close(); });

}  // namespace

}  // namespace marovek::sim

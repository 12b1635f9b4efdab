/*
 * Tests line-based JSON messaging from the bottom up: LineReader cuts bytes into lines, LineWriter
 * and writeAll put whole lines on a descriptor, and Channel ties a descriptor to the main queue.
 * Most tests talk over a local socket pair in which end 0 is read and end 1 is written. The
 * Channel delivery tests set onMessage and onEnd first, then call start, then pump the main queue
 * with Queue::runMainUntil until the expected state is reached.
 */
#include "shared/Channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"
#include "shared/LineReader.h"
#include "shared/LineWriter.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

// Owns two connected stream sockets. End 0 is non-blocking, so reading it when empty fails at once
// instead of hanging the test; end 1 stays blocking unless a test changes it.
struct Pair {
  // -1 marks an end that is closed or was never opened; the destructor skips it.
  int fd[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // The reset to -1 keeps the destructor from closing the same number twice, by when it could
  // belong to another descriptor.
  void closeEnd(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
  // ASSERT_EQ returns from this helper alone, so after a failed write the calling test still runs
  // on.
  void put(const std::string& s) {
    ASSERT_EQ(::write(fd[1], s.data(), s.size()), (ssize_t)s.size());
  }
};

// Drains the complete lines. An unfinished tail stays in the reader and is joined with what is
// appended later.
std::vector<std::string> lines(LineReader& r) {
  std::vector<std::string> out;
  while (auto l = r.line()) out.emplace_back(*l);
  return out;
}

// Lines are drained after each chunk, so a line split over three chunks must survive the empty
// drains in between. Only a line feed ends a line: "x\r\n\n" gives "x\r", with its carriage return
// kept, and an empty line; "tail" then leaves 4 bytes pending.
TEST(LineReader, CutsLinesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t pending;
  } cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
      {{"{\"a\"", ":1}", "\n"}, {"{\"a\":1}"}, 0},
      {{"x\r\n\n", "tail"}, {"x\r", ""}, 4},
      {{"no line feed"}, {}, 12},
  };
  for (const auto& c : cases) {
    LineReader r;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks) {
      r.append(ch);
      for (auto& l : lines(r)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(r.pending(), c.pending);
  }
}

// Valid JSON of another kind is refused just like plain words. Blanks around the object are
// accepted, including the carriage return that line() leaves in place.
TEST(LineReader, ObjectsOnly) {
  struct Case {
    const char* line;
    bool object;
  } cases[] = {
      {"{\"a\":1}", true}, {" {}\r", true},  {"[1]", false},   {"42", false},
      {"null", false},     {"\"s\"", false}, {"hello", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LineReader::object(c.line).has_value(), c.object) << c.line;
}

// Again means the socket is drained but still open, End that the peer has closed. End can come
// from the same call that read the last data, so a caller must still take the lines after it.
TEST(LineReader, FillReportsDataThenEnd) {
  Pair p;
  LineReader r(4);  // tiny chunks: the drain loop must gather them all
  // Twelve bytes, so a reader with chunks of 4 needs at least three reads within one fill.
  p.put("{\"a\":1}\n{\"b\"");
  EXPECT_EQ(r.fill(p.fd[0]), LineReader::Fill::Again);
  EXPECT_EQ(lines(r), std::vector<std::string>{"{\"a\":1}"});
  p.put(":2}\n");
  p.closeEnd(1);
  EXPECT_EQ(r.fill(p.fd[0]), LineReader::Fill::End);
  EXPECT_EQ(lines(r), std::vector<std::string>{"{\"b\":2}"});
}

// The cap is inclusive: exactly MAX_LINE bytes without a line feed are still allowed, and one more
// makes the line over-long.
TEST(LineReader, OverLongLineIsNoticedWithoutUnboundedGrowth) {
  LineReader r;
  r.append(std::string(LineReader::MAX_LINE, 'x'));
  EXPECT_FALSE(r.line());
  EXPECT_FALSE(r.overLong());
  r.append("y");
  EXPECT_FALSE(r.line());
  EXPECT_TRUE(r.overLong());

  // Finished in the same read as the bytes that passed the cap: still refused, with what follows.
  LineReader done;
  // The line before the over-long one still comes out. After that the reader yields nothing more,
  // not even the well-formed object that follows.
  done.append("{\"a\":1}\n" + std::string(LineReader::MAX_LINE + 1, 'x') + "\n{\"b\":2}\n");
  EXPECT_EQ(done.line(), "{\"a\":1}");
  EXPECT_FALSE(done.line());
  EXPECT_TRUE(done.overLong());
  EXPECT_FALSE(done.line());
}

// Covers three ways to fail: a value JSON cannot hold, a peer that has closed, and a descriptor of
// -1. JS::text would write NaN as null, whereas send refuses the whole object.
TEST(LineWriter, WritesWholeLinesAndStopsAfterFailure) {
  Pair p;
  LineWriter w(p.fd[1]);
  EXPECT_TRUE(w.send(JS::Object{{"a", 1}}));
  EXPECT_FALSE(w.send(JS::Object{{"n", NAN}}));  // JSON cannot hold it: nothing written
  char buf[64];
  // A failed read returns -1, which as a string length would become huge; hence the n > 0 check
  // below.
  ssize_t n = ::read(p.fd[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"a\":1}\n");
  p.closeEnd(0);
  // No SIGPIPE: the failure is reported, and the writer stays quiet from then on.
  EXPECT_FALSE(w.send(JS::Object{{"b", 2}}));
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(LineWriter(-1).send(JS::Object{}));
}

// The line is over 1 MiB, the send buffer small and the descriptor non-blocking, so send meets a
// full buffer many times. It must wait for room and go on from the byte where it stopped, or the
// text compared at the end would have gaps.
TEST(LineWriter, WaitsForASlowReaderAndFinishesTheLine) {
  Pair p;
  ::fcntl(p.fd[1], F_SETFL, O_NONBLOCK);
  // The kernel may adjust the requested size; it just has to stay far below the length of the
  // line.
  int small = 4096;
  ::setsockopt(p.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string big(1 << 20, 'a');
  std::string got;
  // Must run beside send, which cannot finish until someone empties the socket.
  std::thread reader([&] {
    char buf[8192];
    while (got.size() < big.size() + 8) {
      std::this_thread::sleep_for(1ms);
      ssize_t n = ::read(p.fd[0], buf, sizeof buf);
      if (n > 0) got.append(buf, n);
    }
  });
  EXPECT_TRUE(LineWriter(p.fd[1]).send(JS::Object{{"s", big}}));
  // The thread fills got without a lock, so it has to end before the comparison.
  reader.join();
  EXPECT_EQ(got, "{\"s\":\"" + big + "\"}\n");
}

// Socket calls such as send fail on a pipe with ENOTSOCK, so writeAll must cope with a plain
// descriptor too.
TEST(LineWriter, WriteAllAlsoServesDescriptorsThatAreNoSockets) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(writeAll(fds[1], "line\n"));
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Accepts one optional sign and then digits up to the end. A leading space, trailing text, a value
// beyond int and a null pointer give -1. "-3" comes back as -3, so -1 is not the sole negative
// result.
TEST(Channel, DescriptorFromEnvironmentText) {
  struct Case {
    const char* text;
    int fd;
  } cases[] = {
      {"3", 3},   {"+3", 3},     {"-3", -3},
      {"3a", -1}, {"", -1},      {"-", -1},
      {"+", -1},  {"+-3", -1},   {"99999999999", -1},
      {" 3", -1}, {nullptr, -1}, {"2147483647", 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Channel::parseFd(c.text), c.fd) << (c.text ? c.text : "null");
}

// Node.js reserves "cmd" strings that begin with NODE_ for its own messages. The match is
// case-sensitive, and a "cmd" that is not a string, or is absent, does not count.
TEST(Channel, NodeCommands) {
  struct Case {
    JS obj;
    bool node;
  } cases[] = {
      {JS::Object{{"cmd", "NODE_HANDLE"}}, true},
      {JS::Object{{"cmd", "node_handle"}}, false},
      {JS::Object{{"cmd", 5}}, false},
      {JS::Object{{"init", JS::Object{}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Channel::nodeCommand(c.obj), c.node) << c.obj.text();
}

// Arrays, numbers, empty lines and words are skipped without ending the channel. The object begun
// by "{\"c\"" in the first put is completed by the second, while the last text has no line feed
// and is dropped at the end. Once onEnd has run, all four objects must already be delivered.
TEST(Channel, DeliversObjectLinesInOrderAndCompleteLinesBeforeTheEnd) {
  Pair p;
  Channel ch(p.fd[0]);
  std::vector<std::string> got;
  bool ended = false;
  ch.onMessage = [&](const JS& o) { got.push_back(o.text()); };
  ch.onEnd = [&] { ended = true; };
  ch.start();
  p.put("{\"a\":1}\n{\"b\":2}\r\n[1]\n42\n\nwords\n{\"c\"");
  ASSERT_TRUE(Queue::runMainUntil([&] { return got.size() == 2; }, 30s));
  p.put(":3}\n{\"d\":4}\n{\"never\":1}");
  p.closeEnd(1);
  ASSERT_TRUE(Queue::runMainUntil([&] { return ended; }, 30s));
  EXPECT_EQ(got,
            (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"}));
  EXPECT_FALSE(ch.send(JS::Object{{"late", 1}}));  // the parent is gone: reported, no signal
}

// The peer never closes, so the end can come only from the over-long line. The object in front of
// it is still delivered.
TEST(Channel, AnOverLongLineEndsTheChannelWhileThePeerStaysOpen) {
  Pair p;
  Channel ch(p.fd[0]);
  std::vector<std::string> got;
  bool ended = false;
  ch.onMessage = [&](const JS& o) { got.push_back(o.text()); };
  ch.onEnd = [&] { ended = true; };
  ch.start();
  // Writes from its own thread because end 1 is blocking: once the socket is full, the write waits
  // for the channel, which reads while this thread pumps the main queue.
  std::thread writer([&] {
    std::string junk = "{\"a\":1}\n" + std::string(LineReader::MAX_LINE + 1024, 'x');
    writeAll(p.fd[1], junk);
  });
  ASSERT_TRUE(Queue::runMainUntil([&] { return ended; }, 60s));
  p.closeEnd(0);  // lets the writer give up
  writer.join();
  EXPECT_EQ(got, std::vector<std::string>{R"({"a":1})"});
}

// In both cases the end must arrive through onEnd rather than leave the caller waiting. The file's
// content is still delivered first.
TEST(Channel, ADescriptorThatCannotBeReadEndsTheChannel) {
  // A closed descriptor number, and a regular file, which the loop cannot watch.
  std::string path = ::testing::TempDir() + "channel_file_" + std::to_string(::getpid());
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Writing leaves the offset at 8, so the file is rewound below; otherwise the channel would find
  // nothing to read.
  ASSERT_EQ(::write(file, "{\"a\":1}\n", 8), 8);
  ::lseek(file, 0, SEEK_SET);
  int closedFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(closedFd);
  for (int fd : {closedFd, file}) {
    Channel ch(fd);
    std::vector<std::string> got;
    bool ended = false;
    ch.onMessage = [&](const JS& o) { got.push_back(o.text()); };
    ch.onEnd = [&] { ended = true; };
    ch.start();
    EXPECT_TRUE(Queue::runMainUntil([&] { return ended; }, 30s)) << fd;
    if (fd == file) {
      EXPECT_EQ(got, std::vector<std::string>{R"({"a":1})"});
    }
  }
  ::close(file);
  ::unlink(path.c_str());
}

// A negative descriptor makes a channel that is never open: start is harmless and send reports
// false.
TEST(Channel, WithoutDescriptorDoesNothing) {
  Channel ch(-1);
  ch.start();
  EXPECT_FALSE(ch.open());
  EXPECT_FALSE(ch.send(JS::Object{{"a", 1}}));
}

}  // namespace
}  // namespace marovek

/*
 * Starts the built media program as a child process and checks what it prints or replies. run()
 * gives it arguments, collects standard output through a pipe and takes the exit status.
 * ChannelProgram instead hands it one end of a socket pair as descriptor 3, sends JSON lines and
 * parses the lines that come back; both go through spawn(). Replies are compared as JSON text, by
 * id where several are awaited, since they may come in another order than the requests. finish()
 * and signal() reap the child, so either one ends the exchange.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/JS.h"
#include "tests/Release.h"
#include "tests/fixtures/media/dsp_signals.h"
#include "tests/tools/media/MediaBytes.h"

extern char** environ;

namespace marovek {
namespace {

using test::atom;
using test::B;

const std::string kProgram = std::string(MAROVEK_BINARY_DIR) + "/bin/MAROVEK Media";
const std::string kFixtures = std::string(MAROVEK_BINARY_DIR) + "/fixtures/media/";

// An inherited NODE_CHANNEL_FD is left out, so a test run that itself has a channel doesn't pass
// it on. Without a value the variable is absent; with an empty string it is present but empty, and
// the usage test needs both cases.
std::vector<std::string> environment(const std::optional<std::string>& channelFd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("NODE_CHANNEL_FD=", 0) != 0) env.emplace_back(*e);
  if (channelFd) env.push_back("NODE_CHANNEL_FD=" + *channelFd);
  return env;
}

// The pointers lead into the strings of `list`, so the list must outlive the result and stay
// unchanged. The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& list) {
  std::vector<char*> out;
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs the program with the arguments; `channel`, when given, becomes its descriptor 3.
pid_t spawn(std::vector<std::string> args, const std::optional<std::string>& channelFd,
            int stdoutFd, int channel = -1) {
  // The program's path becomes argv[0]. This has to precede pointers(), because inserting moves
  // the strings.
  args.insert(args.begin(), kProgram);
  auto env = environment(channelFd);
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A descriptor made by dup2 doesn't inherit close-on-exec. The child thus keeps 1 and 3, while
  // the originals, opened with O_CLOEXEC or SOCK_CLOEXEC, vanish at exec.
  posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  if (channel >= 0) posix_spawn_file_actions_adddup2(&fa, channel, 3);
  pid_t pid = -1;
  posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Result {
  std::string out;
  int status = -1;
};

Result run(const std::vector<std::string>& args,
           const std::optional<std::string>& channelFd = std::nullopt) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = spawn(args, channelFd, p[1]);
  // Our copy of the write end must go before the reading starts: while it is open, read() never
  // reports the end and the loop below would hang.
  close(p[1]);
  Result r;
  char buf[4096];
  // Output is drained before waitpid(). The other way round, a child that writes more than the
  // pipe holds would block while we wait for its exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // -1 stands for a child that didn't exit by itself, such as one killed by a signal; a real exit
  // code is 0 to 255.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The program in channel mode over a socket pair.
class ChannelProgram {
 public:
  // `fdText` is only the text of the variable. The socket is at descriptor 3 whatever it says,
  // which lets a test try spellings such as "+3".
  explicit ChannelProgram(const std::string& fdText = "3") {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd_ = sv[0];
    // Standard output is thrown away, so replies() sees just what the program writes to the
    // channel.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn({}, fdText, devnull, sv[1]);
    close(devnull);
    // With the child's end closed here, read() on fd_ reports the end once the child is gone, and
    // replies() stops early instead of waiting out its time.
    close(sv[1]);
  }
  // The close comes first: it is the end of input that lets the child finish, and waitpid() would
  // otherwise block. Members already set to -1 by finish() or signal() are passed over.
  ~ChannelProgram() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // The bytes go out as they are, with no newline added, so a test can send half a line. A failed
  // ASSERT leaves just this method, not the calling test.
  void send(const std::string& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reply lines until `count` have come or the wait is over.
  std::vector<JS> replies(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    // May hold more than `count` replies, because every complete line of the last read is taken.
    // It holds fewer when time runs out or the channel closes, so callers check the size.
    std::vector<JS> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      // Short waits of 200 ms bring the loop back to its deadline check; the total wait can
      // overrun by about one such step.
      if (poll(&pfd, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
      // One read may bring several lines or part of one. Whole lines are cut off here, and the
      // unfinished rest stays in pending_ for the next read or the next call.
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        auto v = JS::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        // A line that isn't valid JSON is dropped, so a test sees it as a missing reply.
        if (v) out.push_back(*v);
      }
    }
    return out;
  }
  // Sends the signal and gives the raw wait status.
  int signal(int sig) {
    // Needs a child not yet reaped: once pid_ is -1, kill() would address every process the user
    // may signal.
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  // Closes our end and gives the exit status.
  int finish() {
    // Closing is the request to stop: the program sees the end of its input, and the tests expect
    // it to exit with 0.
    close(fd_);
    fd_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string pending_;
};

// Keys are the JSON text of the id, so the string x is found under "x" with its quotes, the number
// 8 under 8 and a null id under null. A reply with no id goes under none. For a repeated id the
// later reply wins.
std::map<std::string, std::string> byId(const std::vector<JS>& replies) {
  std::map<std::string, std::string> out;
  for (const auto& r : replies) {
    const JS* id = r["id"];
    out[id ? id->text() : "none"] = r.text();
  }
  return out;
}

// Members stand in name order, as the `tags` command prints them. The channel test spells out the
// same cues, loops and grid in another order.
const std::string kCues = R"("cues":[{"color":{"b":0,"g":0,"r":204},"index":0,"position":1500},)"
                          R"({"color":{"b":255,"g":128,"r":0},"index":3,"position":30000}])";
// The marks agree with the tempo: 16 beats at 128 a minute last 7.5 seconds, and 0.5 + 7.5 = 8.
const std::string kGrid = R"("grid":{"bpm":128,"marks":[[0.5,0,128],[8,16,128]],"pos":0.5})";
const std::string kLoops = R"("loops":[{"end":8000,"index":0,"name":"Intro","start":4000}])";

// The arguments are ready pieces of JSON. `bpm` and `key` are bare values, so a key brings its own
// quotes, while `cues`, `grid` and `loops` bring their member names too.
std::string tagsLine(const std::string& bpm, const std::string& cues, const std::string& grid,
                     const std::string& key, const std::string& loops) {
  return R"({"r":{"bpm":)" + bpm + "," + cues + "," + grid + R"(,"key":)" + key + "," + loops +
         "}}\n";
}

// Each tagged file has its own tempo or key, so a result from the wrong file would show. A missing
// file gives the same empty tags and status 0 as a file without tags.
TEST(MediaProgram, TagsOfEveryContainer) {
  const std::string none =
      tagsLine("null", R"("cues":[])", R"("grid":null)", "null", R"("loops":[])");
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"tone.mp3", tagsLine("128", kCues, kGrid, R"("Am")", kLoops)},
      {"tone_v23.mp3", tagsLine("127", kCues, kGrid, R"("Bbm")", kLoops)},
      {"tone_v22.mp3", tagsLine("99", kCues, R"("grid":null)", R"("Dm")", kLoops)},
      {"tone.m4a", tagsLine("126", kCues, kGrid, R"("F#m")", kLoops)},
      {"tone.flac", tagsLine("120.5", kCues, kGrid, R"("Gm")", kLoops)},
      {"tone.aiff", tagsLine("124", kCues, kGrid, R"("C")", kLoops)},
      {"tone.wav", tagsLine("125", kCues, kGrid, R"("D")", kLoops)},
      // Markers cut inside the second cue; a tempo frame running past the tag.
      {"tone_damaged.mp3",
       tagsLine("null", R"("cues":[{"color":{"b":0,"g":0,"r":204},"index":0,"position":1500}])",
                R"("grid":null)", R"("Em")", R"("loops":[])")},
      {"plain.mp3", none},
      {"missing.mp3", none},
  };
  for (const auto& c : cases) {
    Result r = run({"tags", kFixtures + c.file});
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.out, c.want) << c.file;
  }
}

TEST(MediaProgram, UsageWithoutAChannel) {
  const std::string usage = "запускает помощник (канал IPC); проверка: MAROVEK Media tags <файл>\n";
  // The bad descriptor texts must be refused as a whole: "3a" may not pass as 3, and 99999999999
  // is beyond a 32-bit int.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> fd;
  } cases[] = {
      {"no arguments", {}, std::nullopt},
      {"tags without a file", {"tags"}, std::nullopt},
      {"unknown op with a file", {"Tags", "x.mp3"}, std::nullopt},
      {"letter after digits", {}, "3a"},
      {"empty", {}, ""},
      {"negative", {}, "-3"},
      {"lone minus", {}, "-"},
      {"too large", {}, "99999999999"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args, c.fd);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, usage) << c.name;
  }
  // A leading plus sign is accepted.
  ChannelProgram plus("+3");
  // Any reply will do here: it shows that "+3" was read as descriptor 3.
  plus.send(R"({"id":1,"op":"tags","file":"/none"})"
            "\n");
  EXPECT_EQ(plus.replies(1).size(), 1u);
  EXPECT_EQ(plus.finish(), 0);
}

TEST(MediaProgram, ChannelAnswersByIdAndDropsBadLines) {
  ChannelProgram p;
  std::string mp3 = kFixtures + "tone.mp3";
  // The last request breaks off after its op, so the program has to keep the piece until the next
  // send completes it.
  p.send(R"({"id":1,"op":"tags","file":")" + mp3 + "\"}\n" +
         R"({"id":null,"op":"tags","file":"/no/such/file"})"
         "\r\n" +
         R"({"id":"x","op":"nope"})"
         "\n" +
         R"({"id":{"k":[1]},"op":"nope","file":"a"})"
         "\n" +
         R"({"op":"tags","file":"a"})"
         "\n" +  // no id
         R"({"id":5,"op":7,"file":"a"})"
         "\n" +  // op not text
         R"({"id":6,"op":"tags","file":"a"} {"id":7,"op":"tags","file":"a"})"
         "\n" +
         "\n[1,2]\nnot json\n" + R"({"id":8,"op":"tags",)");
  p.send(R"("file":"/none"})"
         "\n");
  // Five replies are due: for ids 1, null, "x", {"k":[1]} and 8. The "x" request has both an
  // unknown op and no file, and the error names the file, so that check comes first.
  auto replies = byId(p.replies(5));
  const std::string empty = R"({"cues":[],"loops":[],"grid":null,"bpm":null,"key":null})";
  std::map<std::string, std::string> want = {
      {"null", R"({"id":null,"r":)" + empty + "}"},
      {"\"x\"", R"({"id":"x","e":"нет file"})"},
      {R"({"k":[1]})", R"({"id":{"k":[1]},"e":"неизвестная команда nope"})"},
      {"8", R"({"id":8,"r":)" + empty + "}"},
  };
  // On the channel members keep the order they were built in.
  want["1"] =
      R"({"id":1,"r":{"cues":[{"index":0,"position":1500,"color":{"r":204,"g":0,"b":0}},)"
      R"({"index":3,"position":30000,"color":{"r":0,"g":128,"b":255}}],)"
      R"("loops":[{"index":0,"start":4000,"end":8000,"name":"Intro"}],)"
      R"("grid":{"pos":0.5,"bpm":128,"marks":[[0.5,0,128],[8,16,128]]},"bpm":128,"key":"Am"}})";
  EXPECT_EQ(replies, want);
  // Nothing else comes: the dropped lines have no reply.
  EXPECT_TRUE(p.replies(1, std::chrono::milliseconds(500)).empty());
  EXPECT_EQ(p.finish(), 0);
}

TEST(MediaProgram, RequestsRunConcurrentlyAndAnswerOutOfOrder) {
  // An MP4 of 300,000 empty atoms: every header is its own read, so it takes a while.
  test::TempDir dir;
  B slow;
  slow.raw(atom("ftyp", B().s("M4A ").be(0, 4)));
  // The size field counts its own 8-byte header, so each atom has no content; together they make
  // 2.4 MB.
  for (int i = 0; i < 300000; ++i) slow.be(8, 4).s("free");
  std::string slowPath = dir.write("slow.m4a", slow);

  ChannelProgram p;
  std::string lines = R"({"id":"slow","op":"tags","file":")" + slowPath + "\"}\n";
  // The order must match `keys` below, as both are indexed by id modulo 5.
  const char* files[] = {"tone.mp3", "tone.m4a", "tone.flac", "tone.aiff", "tone.wav"};
  for (int i = 0; i < 40; ++i)
    lines += R"({"id":)" + std::to_string(i) + R"(,"op":"tags","file":")" + kFixtures +
             files[i % 5] + "\"}\n";
  p.send(lines);
  // Generous: a loaded machine running sanitized builds can be slow, and only order matters.
  auto replies = p.replies(41, std::chrono::seconds(120));
  ASSERT_EQ(replies.size(), 41u);
  // The slow request was sent first, so finding it last shows that the others didn't wait for it.
  EXPECT_EQ(*replies.back()["id"]->string(), "slow");
  // A set drops repeats, so 40 entries at the end mean that ids 0 to 39 were each answered once.
  std::set<double> ids;
  for (const auto& r : replies) {
    ASSERT_TRUE(r["r"]) << r.text();
    if (auto n = r["id"]->number()) {
      ids.insert(*n);
      // Each reply carries the result of its own request.
      const char* keys[] = {"Am", "F#m", "Gm", "C", "D"};
      // Id 7, for example, gives 7 % 5 = 2: it asked for tone.flac, whose key is Gm.
      EXPECT_EQ(*(*r["r"])["key"]->string(), keys[static_cast<int>(*n) % 5]);
    }
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(p.finish(), 0);
}

TEST(MediaProgram, TemposThatAreNoNumberAreAbsentAndEveryRequestIsAnswered) {
  // "nan" and "inf" read as numbers that JSON has no form for: the tempo is absent, the rest of
  // the file's tags stay.
  test::TempDir dir;
  std::vector<std::string> files;
  // The first three spell the special values out; 1e999 is an ordinary number too large for a
  // double, which ends near 1.8e308.
  for (const char* bpm : {"nan", "inf", "-Infinity", "1e999"})
    files.push_back(
        dir.write(std::string(bpm) + ".flac",
                  B().s("fLaC").raw(test::flacBlock(
                      4, test::vorbisBlock({std::string("BPM=") + bpm, "KEY=Am"}), true))));
  for (const auto& f : files) {
    Result r = run({"tags", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tagsLine("null", R"("cues":[])", R"("grid":null)", R"("Am")", R"("loops":[])"))
        << f;
  }

  // On the channel every request gets its one reply; an id past a double's range comes back
  // as null, as the parent's own JSON reads it.
  ChannelProgram p;
  p.send(R"({"id":1,"op":"tags","file":")" + files[0] + "\"}\n" +
         R"({"id":1e400,"op":"tags","file":"/none"})"
         "\n" +
         R"({"id":2,"op":"tags","file":"/none"})"
         "\n");
  auto replies = byId(p.replies(3, std::chrono::seconds(10)));
  const std::string empty = R"({"cues":[],"loops":[],"grid":null,"bpm":null,"key":null})";
  EXPECT_EQ(replies, (std::map<std::string, std::string>{
                         {"1", R"({"id":1,"r":{"cues":[],"loops":[],"grid":null,"bpm":null,)"
                               R"("key":"Am"}})"},
                         {"null", R"({"id":null,"r":)" + empty + "}"},
                         {"2", R"({"id":2,"r":)" + empty + "}"}}));
  // A further reply, such as a second one for the same id, would show up here.
  EXPECT_TRUE(p.replies(1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(p.finish(), 0);
}

// Requests for files that cannot be decoded are answered with their errors and the program
// serves on: a good file's waveform queued behind them comes, with its columns.
TEST(MediaProgram, GoodWaveformQueuedBehindUndecodableFilesIsAnswered) {
  test::DspFolder dir;
  test::writeWav(dir / "good.wav", test::sine(440, 0.5, 2), 2, 44100);
  std::ofstream(dir / "empty.mp3").close();
  {
    std::ofstream text(dir / "text.mp3");
    for (int i = 0; i < 200; ++i) text << "This is no audio file, only words on a line.\n";
  }
  // A folder with an audio file's name: the path exists, yet there is no file content to decode.
  std::filesystem::create_directory(dir / "folder.mp3");
  ChannelProgram p;
  std::string lines;
  const char* bad[] = {"empty.mp3", "text.mp3", "folder.mp3", "missing.mp3"};
  // The `/` binds tighter than `+`, so folder and name are joined before the text around them.
  for (int i = 0; i < 4; ++i)
    lines +=
        R"({"id":)" + std::to_string(i) + R"(,"op":"waveform","file":")" + dir / bad[i] + "\"}\n";
  lines += R"({"id":"good","op":"waveform","file":")" + dir / "good.wav" + "\"}\n";
  p.send(lines);
  const auto replies = p.replies(5, std::chrono::seconds(60));
  ASSERT_EQ(replies.size(), 5u);
  const auto answers = byId(replies);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(answers.at(std::to_string(i)),
              R"({"id":)" + std::to_string(i) + R"(,"e":"afconvert: код 1"})")
        << bad[i];
  const JS* good = nullptr;
  for (const auto& r : replies)
    if (r["id"]->string() && *r["id"]->string() == "good") good = &r;
  ASSERT_TRUE(good && (*good)["r"]) << answers.at("\"good\"");
  const JS& r = *(*good)["r"];
  // Two seconds of a half-scale sine: 250 columns of height round(0.5 ÷ 1.143 × 127) = 56.
  ASSERT_EQ(jsNum(r["cols"]), 250);
  const auto data = Base64::decode(jsStr(r["data"]));
  const auto lr = Base64::decode(jsStr(r["lr"]));
  ASSERT_TRUE(data && lr);
  // 250 columns of 4 bytes each; `lr` is read with 2 bytes a column. Only the first of the four
  // bytes is checked below.
  ASSERT_EQ(data->size(), 1000u);
  for (std::size_t j = 0; j < 250; ++j) {
    EXPECT_EQ(int((*data)[4 * j]), 56) << "column " << j;
    EXPECT_EQ(int((*lr)[2 * j]), 56) << "column " << j;
    EXPECT_EQ(int((*lr)[2 * j + 1]), 56) << "column " << j;
  }
  EXPECT_EQ(p.finish(), 0);
}
MAROVEK_RELEASE_TOO(MediaProgram, GoodWaveformQueuedBehindUndecodableFilesIsAnswered);

TEST(MediaProgram, TerminateSignalEndsTheChannelMode) {
  ChannelProgram p;
  // Waiting for a reply first makes sure the program is up and serving before the signal is sent.
  p.send(R"({"id":1,"op":"tags","file":"/none"})"
         "\n");
  ASSERT_EQ(p.replies(1).size(), 1u);
  int st = p.signal(SIGTERM);
  // The program must die of the signal itself; an exit with a code after catching SIGTERM would
  // fail here.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

}  // namespace
}  // namespace marovek

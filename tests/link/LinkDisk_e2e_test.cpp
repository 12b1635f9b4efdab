// The built Link and its support folder: a disk that fills up under it, a devices.json a user
// or a crash left damaged, and a crowd of handshakes while the Link is too busy to take them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/SmallDisk.h"
#include "tests/link/LinkFixture.h"

namespace marovek::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A true flag of a device in the Link's state report.
bool flag(const std::optional<JS>& device, const char* key) {
  const JS* t = device ? (*device)[key] : nullptr;
  return t && t->boolean() == true;
}
bool isTrusted(const std::optional<JS>& device) { return flag(device, "trusted"); }

class LinkDisk : public LinkTest {};

// The user allows a new phone while the support folder's disk is full: its key cannot be
// written, so the phone is not told it is trusted (it waits, with no token and no key), the
// log says why and the file is as it was. With room again, the user's next yes admits it and
// the key it is given is the one on disk.
TEST_F(LinkDisk, ANewPhoneWhoseKeyCannotBeWrittenIsNotAdmitted) {
  SmallDisk disk(support);
  ASSERT_TRUE(disk.ok()) << std::strerror(disk.error());
  start();
  const std::string before = slurp(support + "/devices.json");
  ASSERT_TRUE(disk.fill());

  LinkPhone p = phone();
  ASSERT_TRUE(p.hello("dev-new", "New"));
  ASSERT_TRUE(p.readPairing(LinkPhone::STATUS));
  ASSERT_TRUE(run->waitUntil([&] { return run->device("dev-new").has_value(); }));
  size_t mark = run->mark();
  run->send(JS::Object{{"connect", "dev-new"}});
  ASSERT_TRUE(p.readPairing(LinkPhone::ASK));
  p.send(LinkPhone::ANSWER, std::string(1, '\x01'));
  auto st = p.readPairing(LinkPhone::STATUS, 10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(jsStr((*st)["s"]), "wait");
  EXPECT_EQ((*st)["t"], nullptr);
  EXPECT_EQ((*st)["k"], nullptr);
  EXPECT_TRUE(run->waitLog("не сохранил список устройств: No space left on device", 5s, mark));
  EXPECT_TRUE(run->waitLog(
      "Wi-Fi: «New» не допущено — ключ не записан на диск: No space left on device", 5s, mark));
  // Once the Link has read all the phone sent (its yes too), and reported after that: the phone
  // was told nothing more, the core heard of no phone, and the device is neither trusted nor
  // connected.
  auto read = readUpTo(p);
  ASSERT_TRUE(read);
  EXPECT_FALSE(p.readBody(100ms));
  EXPECT_EQ(run->count([](const JS& m) { return m["phone"] != nullptr; }, mark), 0u);
  auto state = stateAfter(*read);
  ASSERT_TRUE(state);
  auto d = deviceIn(*state, "dev-new");
  EXPECT_TRUE(d && !isTrusted(d) && !flag(d, "conn")) << state->text();
  EXPECT_EQ(slurp(support + "/devices.json"), before);

  disk.room();
  mark = run->mark();
  run->send(JS::Object{{"connect", "dev-new"}});
  ASSERT_TRUE(p.readPairing(LinkPhone::ASK));
  p.send(LinkPhone::ANSWER, std::string(1, '\x01'));
  st = p.readPairing(LinkPhone::STATUS, 10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(jsStr((*st)["s"]), "ok");
  const std::string key = jsStr((*st)["k"]);
  EXPECT_TRUE(isHex(key, 64));
  auto onDisk = JS::parse(slurp(support + "/devices.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(jsStr((*(*onDisk)["dev-new"])["key"]), key);
}

// A devices.json that cannot be read whole is never overwritten: before the first save (a new
// phone's admission) the old text is kept, byte for byte and for the owner only (it holds
// device keys), under a name that says so; the good entries of a file with a bad one stay
// trusted, and the log names what was wrong.
TEST_F(LinkDisk, ADamagedListIsKeptBeforeTheFirstSave) {
  const std::string key(64, 'a');
  const std::string good = R"("dev-a":{"added":"x","key":")" + key + R"(","name":"A","seen":"x"})";
  struct Case {
    const char* what;
    std::string text;
    const char* why;  // what the log says was wrong
    bool goodStays;
  };
  const Case cases[] = {
      {"a trailing comma", "{" + good + ",}", "не JSON", false},
      {"an entry that is not an object", "{" + good + R"(,"dev-b":"text"})",
       "не того типа, пропущено: «dev-b»", true},
      {"a list", "[{" + good + "}]", "не объект JSON", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run.reset();
    support = dir.file("support-" + std::to_string(n++));
    std::filesystem::create_directories(support);
    writeFile(support + "/devices.json", c.text, 0644);
    start();
    EXPECT_TRUE(run->waitLog(std::string("devices.json прочитан не весь (") + c.why +
                             ") — перед записью отложу его копию"));
    EXPECT_EQ(isTrusted(run->device("dev-a")), c.goodStays);

    LinkPhone p = phone();
    const std::string newKey = admitNew(p, "dev-new", "New").key;
    ASSERT_TRUE(isHex(newKey, 64));
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(support)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("devices.json.")) {
        EXPECT_TRUE(name.starts_with("devices.json.unreadable-")) << name;
        kept.push_back(e.path().string());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), c.text);
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(run->waitLog("devices.json отложен как " +
                             std::filesystem::path(kept[0]).filename().string()));
    auto onDisk = JS::parse(slurp(support + "/devices.json"));
    ASSERT_TRUE(onDisk && onDisk->object());
    EXPECT_EQ(jsStr((*(*onDisk)["dev-new"])["key"]), newKey);
    EXPECT_EQ((*onDisk)["dev-a"] != nullptr, c.goodStays);
    EXPECT_EQ((*onDisk)["dev-b"], nullptr);
  }
}

// A connection to the Link's port; its handshake is done once it is writable without error.
int dial(const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(47401);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool handshakeDone(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// While the Link is held up (stopped here), a crowd of 300 strangers dials it; a phone dialling
// after them still completes its handshake, since the kernel has room to queue them all, and is
// answered once the Link runs again.
TEST_F(LinkDisk, APhonesHandshakeFindsRoomBehindACrowdWhileTheLinkIsBusy) {
  constexpr int CROWD = 300;
  // The kernel caps every listen queue at somaxconn (4,096 by default since Linux 5.4).
  if (std::stoi("0" + slurp("/proc/sys/net/core/somaxconn")) <= CROWD + 1)
    GTEST_SKIP() << "somaxconn holds no crowd of " << CROWD;
  start();
  ASSERT_EQ(::kill(run->pid(), SIGSTOP), 0);
  std::vector<int> crowd;
  for (int i = 0; i < CROWD; ++i) crowd.push_back(dial("127.0.0.9"));
  const int phoneFd = dial("127.0.0.2");
  const bool done = handshakeDone(phoneFd, 10s);
  ::kill(run->pid(), SIGCONT);
  for (int fd : crowd) ::close(fd);
  ::close(phoneFd);
  EXPECT_TRUE(done);
  // The Link serves a phone after the crowd (the core reads its lines all along).
  std::atomic<bool> stop{false};
  std::thread core([&] {
    while (!stop) run->pump(20ms);
  });
  LinkPhone p;
  std::optional<JS> st;
  if (p.connect("127.0.0.1", 47401, 10s, "127.0.0.2") && p.hello("dev-late", "Late"))
    st = p.readPairing(LinkPhone::STATUS, 20s);
  stop = true;
  core.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(jsStr((*st)["s"]), "wait");
}

}  // namespace
}  // namespace marovek::test

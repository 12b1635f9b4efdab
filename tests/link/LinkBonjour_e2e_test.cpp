// The built Link and Bonjour (Avahi): its own announcement, and the device-name lookup of a
// phone that announces itself. The lookup browses a type every phone test shares, hence the
// lock.
#include <signal.h>

#include <thread>

#include "platform/Process.h"
#include "tests/link/LinkFixture.h"
#include "tests/peers/fake_phone/Companion.h"

namespace marovek::test {
namespace {

// avahi-browse -p writes bytes outside plain ASCII and separators as \ddd (decimal).
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit(s[i + 1]) && isdigit(s[i + 2]) &&
        isdigit(s[i + 3])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Found {
  std::string port, txt;
};

// The resolved announcement of that name, if avahi-browse sees it.
std::optional<Found> browse(const std::string& name) {
  // avahi-browse can wait for ever on a resolver of a service withdrawn while it looks.
  auto r = Process::runTool("/usr/bin/timeout",
                            {"10", "/usr/bin/avahi-browse", "-r", "-t", "-p", "_marovek._tcp"});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream cells(line);
    while (std::getline(cells, cell, ';')) f.push_back(cell);
    if (f.size() >= 10 && f[0] == "=" && unescape(f[3]) == name) return Found{f[8], f[9]};
  }
  return std::nullopt;
}

// Whether that name is still announced: a browse without resolving, which never waits on a
// resolver of a service that is being withdrawn.
bool listed(const std::string& name) {
  auto r = Process::runTool("/usr/bin/timeout",
                            {"5", "/usr/bin/avahi-browse", "-t", "-p", "_marovek._tcp"});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream cells(line);
    while (std::getline(cells, cell, ';')) f.push_back(cell);
    if (f.size() >= 4 && f[0] == "+" && unescape(f[3]) == name) return true;
  }
  return false;
}

class Bonjour : public LinkTest {
 protected:
  // 60 characters, unique to this test process.
  std::string hostname() override {
    std::string h = "bonjour-" + std::to_string(::getpid()) + "-";
    h.resize(60, 'x');
    return h;
  }
};

TEST_F(Bonjour, AnnouncedCutToSixtyThreeBytesAndWithdrawnAtTheEnd) {
  const std::string name = "MAROVEK Remote \xC2\xB7 " + hostname().substr(0, 45);
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of channel");
    start();
    std::optional<Found> found;
    ASSERT_TRUE(run->waitUntil([&] { return (found = browse(name)).has_value(); }, 15s));
    EXPECT_EQ(found->port, "47401");
    EXPECT_EQ(found->txt, "\"udp=47400\"");
    EXPECT_EQ(run->count([](const JS& m) {
      const JS* l = m["log"];
      return l && l->string() && l->string()->starts_with("Bonjour");
    }),
              0u);
    if (bySignal)
      ::kill(run->pid(), SIGTERM);
    else
      run->closeChannel();
    EXPECT_EQ(run->waitExit(10s), 0);
    EXPECT_TRUE(run->waitUntil([&] { return !listed(name); }, 20s));
    run.reset();
  }
}

class Lookup : public LinkTest {};

TEST_F(Lookup, FindsTheNameThePhoneAnnounces) {
  start();
  const std::string name = "Anna's iPhone " + std::to_string(::getpid());
  fake::Companion companion(name);
  ASSERT_TRUE(companion.ok());
  LinkPhone p = phone();
  size_t mark = run->mark();
  ASSERT_TRUE(p.hello("dev-1", "given", true));
  EXPECT_TRUE(run->waitLog("Wi-Fi: имя устройства — «" + name + "»", 15s, mark));
  EXPECT_TRUE(run->waitUntil(
      [&] { return run->device("dev-1") && jsStr((*run->device("dev-1"))["name"]) == name; }));
}

TEST_F(Lookup, AnswerAfterCloseOrReconnectChangesNothing) {
  start();
  fake::Companion companion("Late phone " + std::to_string(::getpid()));
  ASSERT_TRUE(companion.ok());
  size_t mark = run->mark();
  {
    LinkPhone gone = phone();
    ASSERT_TRUE(gone.hello("dev-1", "Gone", true));
    ASSERT_TRUE(run->waitUntil([&] { return run->device("dev-1").has_value(); }));
  }
  LinkPhone again = phone();
  ASSERT_TRUE(again.hello("dev-1", "Again"));
  run->pump(5s);
  EXPECT_EQ(run->count(
                [](const JS& m) {
                  const JS* l = m["log"];
                  return l && l->string() && l->string()->starts_with("Wi-Fi: имя устройства");
                },
                mark),
            0u);
  EXPECT_EQ(jsStr((*run->device("dev-1"))["name"]), "Again");
}

}  // namespace
}  // namespace marovek::test

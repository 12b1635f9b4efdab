// The Link's logic in process: phones on socket pairs, the core as a list of messages. Covers
// the guards that the end-to-end tests cannot reach cheaply.
#include "link/Link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "link/Frame.h"
#include "link/Text.h"
#include "platform/Crypto.h"
#include "platform/Descriptors.h"
#include "platform/NetAddress.h"
#include "platform/Queue.h"
#include "platform/Socket.h"
#include "platform/VirtualClock.h"
#include "shared/Base64.h"
#include "tests/FileModesHold.h"
#include "tests/link/UnreadableFiles.h"

namespace marovek::link {
namespace {

using test::Unreadable;
using test::UnreadableFiles;

std::string message(char kind, std::string_view payload = {}) {
  std::string m = "\x7DKQ";
  m += kind;
  m.append(payload);
  return m;
}

struct Phone {
  Link::Ptr client;
  int peer = -1;  // the phone's end
  ~Phone() {
    if (peer >= 0) ::close(peer);
  }
  // Every frame the Link sent so far.
  std::vector<std::string> frames() {
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) in.append(chunk, n);
    std::vector<std::string> out;
    size_t pos = 0;
    std::string_view body;
    while (cutFrame(in, pos, body) == Cut::Next) out.emplace_back(body);
    in.erase(0, pos);
    return out;
  }
  std::string in;
};

class LinkLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("link-logic-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    newLink();
  }
  // A Link on the test's folder, wired to the fixture.
  void newLink() {
    link = std::make_unique<Link>(dir.string(), "mid-1", "Studio");
    link->toCore = [this](const JS& m) { core.push_back(m); };
    link->notify = [this](const std::string& s, const std::string& t) {
      notes.push_back(s + "|" + t);
      return notifierFree;
    };
    link->systemName = [this](const std::string& address, const std::vector<std::string>& skip,
                              Link::NameDone done) {
      lookups.emplace_back(address, std::move(done));
      skips.push_back(skip);
      return [this, n = lookups.size()] { cancelled.push_back(n - 1); };
    };
  }
  void TearDown() override {
    for (auto& p : phones)
      if (p->client) link->close(p->client);
    link.reset();  // lookups still running are cancelled into the fixture
    std::filesystem::remove_all(dir);
  }

  Phone& connect(const std::string& address = "::ffff:127.0.0.1") {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto p = std::make_unique<Phone>();
    p->peer = sv[1];
    p->client = link->adopt(sv[0], address, false);
    phones.push_back(std::move(p));
    return *phones.back();
  }
  void say(Phone& p, const std::string& body) { link->received(p.client, frame(body)); }
  // Answers the phone's challenge with the device key.
  void prove(Phone& p, const std::string& keyHex) {
    ASSERT_TRUE(p.client->nonce);
    const auto mac = Crypto::hmacSha256(*unhex(keyHex), *p.client->nonce);
    const std::string h = hex(std::string(reinterpret_cast<const char*>(mac.data()), mac.size()));
    say(p, message('7', JS(JS::Object{{"h", h}}).text()));
  }
  void hello(Phone& p, const JS& obj) { say(p, message('0', obj.text())); }
  // Admits through the core's connect and the phone's yes.
  void admit(Phone& p, const std::string& id, const std::string& name = "Phone") {
    hello(p, JS::Object{{"id", id}, {"name", name}});
    link->onMessage(JS::Object{{"connect", id}});
    say(p, message('3', "\x01"));
    ASSERT_TRUE(p.client->trusted);
  }
  size_t logs(const std::string& text) const {
    size_t n = 0;
    for (const auto& m : core)
      if (const JS* l = m["log"]; l && l->string() && *l->string() == text) ++n;
    return n;
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& m : core)
      if (const JS* l = m["log"]; l && l->string()) out.push_back(*l->string());
    return out;
  }
  size_t count(const char* key) const {
    size_t n = 0;
    for (const auto& m : core) n += m[key] != nullptr;
    return n;
  }
  std::string fileText() const {
    std::ifstream f(dir / "devices.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir;
  std::unique_ptr<Link> link;
  std::vector<JS> core;
  std::vector<std::string> notes;
  bool notifierFree = true;
  std::vector<std::pair<std::string, Link::NameDone>> lookups;
  std::vector<std::vector<std::string>> skips;  // what each lookup passed over
  std::vector<size_t> cancelled;                // indexes into lookups
  std::vector<std::unique_ptr<Phone>> phones;
};

TEST_F(LinkLogic, ClosingTwiceLogsOnceAndSendsOneAllowList) {
  Phone& p = connect();
  core.clear();
  link->close(p.client);
  link->close(p.client);
  EXPECT_EQ(logs("телефон отключился от Wi-Fi"), 1u);
  EXPECT_EQ(count("allow"), 1u);
  p.client.reset();
}

// A lookup answer renames the connection; only an admitted one writes the trusted entry.
TEST_F(LinkLogic, OnlyAnAdmittedConnectionRenamesTheTrustedEntry) {
  Phone& owner = connect();
  admit(owner, "dev-1", "Anna");
  link->close(owner.client);
  owner.client.reset();
  const std::string before = fileText();

  // Another connection only claims the id: it is challenged, never admitted.
  Phone& claimer = connect();
  hello(claimer, JS::Object{{"id", "dev-1"}, {"name", "x"}, {"auto", 1}});
  ASSERT_EQ(lookups.size(), 1u);
  lookups[0].second({"Mallory", {}});
  EXPECT_EQ(claimer.client->name, "Mallory");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(link->trusted["dev-1"]["name"], JS("Anna"));

  // The owner back and admitted: its answer is stored.
  Phone& back = connect("::ffff:10.0.0.9");
  hello(back, JS::Object{{"id", "dev-1"}, {"auto", true}});
  ASSERT_EQ(lookups.size(), 2u);
  link->trusted["dev-1"]["key"] = JS(std::string(64, 'a'));
  link->admit(back.client);
  lookups[1].second({"Anna's phone", {}});
  EXPECT_EQ(link->trusted["dev-1"]["name"], JS("Anna's phone"));
  EXPECT_NE(fileText().find("Anna's phone"), std::string::npos);
  EXPECT_EQ(logs("Wi-Fi: имя устройства — «Anna's phone»"), 1u);
}

// A lookup finds the name of an address: every connection of the address that asked while it
// ran gets the answer, for the id it asked with, if it is still open and still speaks for that
// id. The phone back on a new connection waits for the lookup of its address.
TEST_F(LinkLogic, LookupAnswerReachesTheConnectionsOpenThatAskedForIt) {
  Phone& gone = connect();
  hello(gone, JS::Object{{"id", "dev-1"}, {"auto", 1}});
  Phone& renamed = connect();
  hello(renamed, JS::Object{{"id", "dev-2"}, {"auto", 1}});
  link->close(gone.client);
  Phone& back = connect();
  hello(back, JS::Object{{"id", "dev-1"}, {"auto", 1}});
  hello(renamed, JS::Object{{"id", "dev-3"}});  // the same connection now speaks for another id
  Phone& silent = connect();
  hello(silent, JS::Object{{"id", "dev-4"}});  // did not ask
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(cancelled.empty());  // a lookup runs its course whoever leaves
  core.clear();
  lookups[0].second({"Found", {}});
  EXPECT_EQ(back.client->name, "Found");
  EXPECT_EQ(renamed.client->name, "iPhone");
  EXPECT_EQ(silent.client->name, "iPhone");
  EXPECT_EQ(logLines(), std::vector<std::string>{"Wi-Fi: имя устройства — «Found»"});
  EXPECT_TRUE(link->nameLookups.empty());
}

// Each lookup is a call to the mDNS daemon when it starts and when it ends: connections that
// say hello with "auto" and close, in a loop, start one per address at a time and one each
// LOOKUP_GAP_MS at most, whether the daemon answers at once (as when it fails) or not; all
// addresses together run MAX_LOOKUPS at a time and start as many each LOOKUP_GAP_MS at most.
// The hellos name a paired phone, as its id is no secret: the pace of pairing messages lets
// a connection's first hello through.
TEST_F(LinkLogic, LookupsAreBoundedPerAddressAndInAllWhetherOrNotConnectionsClose) {
  VirtualClock clock;
  link->trusted["dev-k"] = Entry{{"key", JS(std::string(64, 'a'))}, {"name", JS("K")}};
  const JS asks = JS::Object{{"id", "dev-k"}, {"auto", 1}};
  auto loop = [&](const std::string& address, int times) {
    for (int i = 0; i < times; ++i) {
      Phone& p = connect(address);
      hello(p, asks);
      ASSERT_TRUE(p.client->nonce);
      link->close(p.client);
    }
  };
  auto answerAll = [&] {
    for (auto& [address, done] : lookups)
      if (done) std::exchange(done, nullptr)({});
  };
  const auto gap = std::chrono::milliseconds(static_cast<int>(LOOKUP_GAP_MS));
  loop("::ffff:10.3.0.1", 60);
  EXPECT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(cancelled.empty());
  // Answered at once from now on: one per address each gap.
  for (int step = 0; step < 10; ++step) {
    answerAll();
    loop("::ffff:10.3.0.1", 6);
    clock.advance(gap / 2 - std::chrono::milliseconds(50));
  }
  EXPECT_GE(lookups.size(), 3u);
  EXPECT_LE(lookups.size(), 1u + 10 * (gap / 2 - std::chrono::milliseconds(50)) / gap);

  // Many addresses: MAX_LOOKUPS at a time; answered at once, MAX_LOOKUPS each gap.
  answerAll();
  clock.advance(gap);
  const size_t before = lookups.size();
  for (int a = 0; a < 10; ++a) loop("::ffff:10.4.0." + std::to_string(a), 1);
  EXPECT_EQ(lookups.size(), before + MAX_LOOKUPS);
  EXPECT_EQ(link->nameLookups.size(), MAX_LOOKUPS);
  answerAll();
  for (int a = 0; a < 10; ++a) loop("::ffff:10.5.0." + std::to_string(a), 1);
  EXPECT_EQ(lookups.size(), before + MAX_LOOKUPS);
  clock.advance(gap + std::chrono::milliseconds(1));
  for (int a = 0; a < 10; ++a) loop("::ffff:10.6.0." + std::to_string(a), 1);
  EXPECT_EQ(lookups.size(), before + 2 * MAX_LOOKUPS);
}

// A lookup that finds no name tries again while a connection that asked waits for it, after a
// pause that doubles, passing over the announcements the earlier tries found to be other
// devices'. The phone back on a new connection meanwhile waits for the same lookup, and the
// name a later try finds reaches it.
TEST_F(LinkLogic, LookupFindingNoNameTriesAgainPassingOverOtherDevices) {
  VirtualClock clock;
  const auto gap = std::chrono::milliseconds(static_cast<int>(LOOKUP_GAP_MS));
  const JS asks = JS::Object{{"id", "dev-1"}, {"auto", 1}};
  Phone& first = connect();
  hello(first, asks);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(skips[0].empty());
  lookups[0].second({std::nullopt, {"Mac", "TV"}});
  clock.advance(gap - std::chrono::milliseconds(1));
  link->sweep();
  EXPECT_EQ(lookups.size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  link->sweep();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].first, "::ffff:127.0.0.1");
  EXPECT_EQ(skips[1], (std::vector<std::string>{"Mac", "TV"}));

  link->close(first.client);
  Phone& back = connect();
  hello(back, asks);
  EXPECT_EQ(lookups.size(), 2u);
  lookups[1].second({std::nullopt, {"TV", "Pad"}});
  clock.advance(2 * gap - std::chrono::milliseconds(1));
  link->sweep();
  EXPECT_EQ(lookups.size(), 2u);
  clock.advance(std::chrono::milliseconds(1));
  link->sweep();
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(skips[2], (std::vector<std::string>{"Mac", "TV", "Pad"}));
  lookups[2].second({"Anna's phone", {}});
  EXPECT_EQ(back.client->name, "Anna's phone");
  EXPECT_EQ(logs("Wi-Fi: имя устройства — «Anna's phone»"), 1u);
  EXPECT_TRUE(link->nameLookups.empty());
}

// Tries again are few: at most LOOKUP_TRIES in all for a phone that waits, and none once no
// connection that asked is open (or still speaks for its id).
TEST_F(LinkLogic, LookupTriesAgainAtMostSoOftenAndOnlyForAPhoneThatWaits) {
  VirtualClock clock;
  auto answerNoneAndWait = [&] {
    for (auto& [address, done] : lookups)
      if (done) std::exchange(done, nullptr)({});
    for (int i = 0; i < 60; ++i) {
      clock.advance(std::chrono::seconds(1));
      link->sweep();
    }
  };
  Phone& waits = connect("::ffff:10.0.0.1");
  hello(waits, JS::Object{{"id", "dev-1"}, {"auto", 1}});
  for (int i = 0; i < LOOKUP_TRIES + 2; ++i) answerNoneAndWait();
  EXPECT_EQ(lookups.size(), size_t(LOOKUP_TRIES));
  EXPECT_TRUE(link->nameLookups.empty());

  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the asker closed" : "the asker speaks for another id");
    const size_t before = lookups.size();
    Phone& gone = connect(closes ? "::ffff:10.0.0.2" : "::ffff:10.0.0.3");
    hello(gone, JS::Object{{"id", "dev-2"}, {"auto", 1}});
    ASSERT_EQ(lookups.size(), before + 1);
    if (closes) {
      link->close(gone.client);
    } else {
      hello(gone, JS::Object{{"id", "dev-3"}});
    }
    answerNoneAndWait();
    EXPECT_EQ(lookups.size(), before + 1);
    EXPECT_TRUE(link->nameLookups.empty());
  }
}

// A lookup waiting to try again holds no place among the MAX_LOOKUPS running: other phones'
// lookups start meanwhile, and its try again waits for a place.
TEST_F(LinkLogic, ALookupWaitingToTryAgainHoldsNoPlaceAmongThoseRunning) {
  VirtualClock clock;
  const auto gap = std::chrono::milliseconds(static_cast<int>(LOOKUP_GAP_MS));
  Phone& waits = connect("::ffff:10.1.0.1");
  hello(waits, JS::Object{{"id", "dev-w"}, {"auto", 1}});
  ASSERT_EQ(lookups.size(), 1u);
  lookups[0].second({});
  clock.advance(gap);
  for (size_t a = 0; a < MAX_LOOKUPS; ++a) {
    Phone& p = connect("::ffff:10.2.0." + std::to_string(a));
    hello(p, JS::Object{{"id", "dev-" + std::to_string(a)}, {"auto", 1}});
  }
  EXPECT_EQ(lookups.size(), 1 + MAX_LOOKUPS);
  link->sweep();
  EXPECT_EQ(lookups.size(), 1 + MAX_LOOKUPS);
  lookups[1].second({"Found", {}});
  clock.advance(gap);
  link->sweep();
  ASSERT_EQ(lookups.size(), 2 + MAX_LOOKUPS);
  EXPECT_EQ(lookups.back().first, "::ffff:10.1.0.1");
}

TEST_F(LinkLogic, NotificationsAreLimitedAndForgotten) {
  VirtualClock clock;
  Phone& a = connect();
  hello(a, JS::Object{{"id", "dev-a"}, {"name", "A"}});
  notifierFree = false;  // the last notifier still runs: nothing shown, nothing remembered
  say(a, message('5'));
  EXPECT_TRUE(link->notified.empty());
  notifierFree = true;
  Phone& a2 = connect();
  hello(a2, JS::Object{{"id", "dev-a"}, {"name", "A"}});
  say(a2, message('5'));
  EXPECT_EQ(link->notified.size(), 1u);
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes.back(),
            "A wants to control Serato|Allow it in the MAROVEK Helper menu (Wi-Fi devices).");

  clock.advance(std::chrono::seconds(61));
  Phone& b = connect();
  hello(b, JS::Object{{"id", "dev-b"}, {"name", "B"}});
  say(b, message('5'));
  EXPECT_EQ(link->notified.size(), 1u);  // dev-a is forgotten
  EXPECT_TRUE(link->notified.count("dev-b"));
}

// Names reach log lines and the state: line ends and controls never do.
TEST_F(LinkLogic, ControlsInNamesAndIdsForgeNothing) {
  Phone& p = connect();
  hello(p, JS::Object{{"id", "dev-1"}, {"name", "\tEve\n12:00:00 PM forged\x1b"}, {"auto", 1}});
  EXPECT_EQ(p.client->name, "Eve12:00:00 PM forged");
  ASSERT_EQ(lookups.size(), 1u);
  lookups[0].second({"Lookup\r\nname\xC2\x85", {}});
  EXPECT_EQ(p.client->name, "Lookupname");
  for (const auto& l : logLines()) EXPECT_FALSE(hasControls(l)) << l;

  Phone& q = connect();
  hello(q, JS::Object{{"id", "dev\n2"}, {"name", "Q"}});
  EXPECT_EQ(q.client->id, "");
  EXPECT_TRUE(q.frames().empty());  // no id, no reply
}

// A phone is closed by how long it took nothing, with the reason in the log, not by how much
// was queued for it.
TEST_F(LinkLogic, PhoneThatTakesNothingIsClosedAfterTheLimit) {
  VirtualClock clock;
  Phone& p = connect();
  admit(p, "dev-1");
  p.frames();
  std::string b64 = Base64::encode(message(0x20, std::string(1u << 20, 'x')));
  for (int i = 0; i < 4; ++i) link->onMessage(JS::Object{{"send", b64}});
  ASSERT_GT(p.client->queued(), 0u);
  const auto step = std::chrono::milliseconds(static_cast<int>(NO_PROGRESS_MS) - 1000);
  clock.advance(step);
  link->sweep();
  EXPECT_FALSE(p.client->closed);
  // The phone reads a little: the time starts again.
  char sink[65536];
  ASSERT_GT(::recv(p.peer, sink, sizeof sink, 0), 0);
  link->flush(p.client);
  clock.advance(step);
  link->sweep();
  EXPECT_FALSE(p.client->closed);
  clock.advance(std::chrono::seconds(1));
  link->sweep();
  EXPECT_TRUE(p.client->closed);
  EXPECT_EQ(logs("Wi-Fi: «Phone» не забирает данные 10 с — отключаю"), 1u);
  EXPECT_EQ(logs("телефон отключился от Wi-Fi"), 1u);
}

// List frames wait behind every other message, each is sent whole, and the core hears up to
// which one each phone has taken its share: a phone that takes nothing holds back no other.
TEST_F(LinkLogic, ListFramesGiveWayAndAreReportedTakenPerPhone) {
  Phone& a = connect();
  admit(a, "dev-a");
  Phone& b = connect("::ffff:10.0.0.2");
  admit(b, "dev-b");
  a.frames();
  b.frames();
  core.clear();
  auto bulk = [&](int n, char c) {
    link->onMessage(
        JS::Object{{"send", Base64::encode(message(0x07, std::string(400000, c)))}, {"bulk", n}});
  };
  auto took = [&](const std::string& id) {
    int last = 0;
    for (const auto& m : core)
      if (m["took"] && jsStr(m["from"]) == id) last = static_cast<int>(*m["took"]->number());
    return last;
  };
  bulk(1, '1');
  bulk(2, '2');
  bulk(3, '3');
  const std::string deck = message(0x01, "deck");
  link->onMessage(JS::Object{{"send", Base64::encode(deck)}});
  // The first list frame is larger than the socket takes; the deck message goes right after it.
  auto kinds = [&](Phone& p) {
    std::string seen;
    for (int round = 0; round < 100; ++round) {
      for (const auto& f : p.frames()) seen += f.size() == deck.size() ? 'd' : f[4];
      link->flush(p.client);
    }
    return seen;
  };
  EXPECT_EQ(took("dev-a") + took("dev-b"), 0);  // neither phone has taken the first whole yet
  EXPECT_EQ(kinds(a), "1d23");
  EXPECT_EQ(took("dev-a"), 3);
  EXPECT_EQ(took("dev-b"), 0);
  EXPECT_EQ(kinds(b), "1d23");
  EXPECT_EQ(took("dev-b"), 3);
}

// A list frame goes only to the phones it is for, or to all but those it leaves out (they get
// it later, at their own pace); one meant for a phone that cannot take it counts as taken.
TEST_F(LinkLogic, ListFramesGoToThePhonesTheyAreFor) {
  Phone& a = connect();
  admit(a, "dev-a");
  Phone& b = connect("::ffff:10.0.0.2");
  admit(b, "dev-b");
  say(b, message('4', "\x01"));  // b goes to standby
  ASSERT_TRUE(b.client->standby);
  Phone& c = connect("::ffff:10.0.0.3");
  admit(c, "dev-c");
  a.frames();
  b.frames();
  c.frames();
  struct Case {
    const char* key;  // "to", "except" or none
    std::vector<std::string> ids;
    std::string reached;                   // the phones that got the frame
    std::vector<std::string> takenAtOnce;  // the phones whose share is taken without them
  };
  const std::vector<Case> cases = {
      {"", {}, "ac", {"dev-a", "dev-c"}},
      {"to", {"dev-a"}, "a", {"dev-a"}},
      {"except", {"dev-a"}, "c", {"dev-c"}},
      {"to", {"dev-b", "dev-gone"}, "", {"dev-b", "dev-gone"}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " " + std::to_string(k.ids.size()));
    core.clear();
    JS::Object msg{{"send", Base64::encode(message(0x07, "rows"))}, {"bulk", ++n}};
    if (*k.key) msg.emplace_back(k.key, JS::Array(k.ids.begin(), k.ids.end()));
    link->onMessage(JS(std::move(msg)));
    std::string reached;
    for (auto [p, name] : {std::pair{&a, 'a'}, {&b, 'b'}, {&c, 'c'}})
      if (!p->frames().empty()) reached += name;
    EXPECT_EQ(reached, k.reached);
    std::vector<std::string> taken;
    for (const auto& m : core)
      if (m["took"] && *m["took"]->number() == n) taken.push_back(jsStr(m["from"]));
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, k.takenAtOnce);
  }
}

// What the core hears when an admitted phone goes: its device, once no admitted connection of
// it is left; a phone admitted again closes its earlier connections.
TEST_F(LinkLogic, CoreHearsWhenAPhoneIsGone) {
  auto gone = [&] {
    std::vector<std::string> out;
    for (const auto& m : core)
      if (m["gone"]) out.push_back(jsStr(m["gone"]));
    return out;
  };
  Phone& stranger = connect();
  hello(stranger, JS::Object{{"id", "dev-s"}});
  link->close(stranger.client);
  EXPECT_TRUE(gone().empty());

  Phone& first = connect();
  admit(first, "dev-1");
  bool fromSent = false;
  for (const auto& m : core) fromSent = fromSent || (m["phone"] && jsStr(m["from"]) == "dev-1");
  EXPECT_TRUE(fromSent);
  // The same phone comes back before its broken connection was noticed.
  Phone& again = connect();
  hello(again, JS::Object{{"id", "dev-1"}});
  ASSERT_TRUE(again.client->nonce);
  prove(again, *link->trusted["dev-1"]["key"].string());
  ASSERT_TRUE(again.client->trusted);
  EXPECT_TRUE(first.client->closed);
  EXPECT_TRUE(gone().empty());
  link->close(again.client);
  EXPECT_EQ(gone(), std::vector<std::string>{"dev-1"});
}

// What a connection that is not admitted may cost: small frames, a share of one memory budget,
// a few seconds to say hello or answer, a few pairing messages a second per address.
TEST_F(LinkLogic, StrangersAreBoundedUntilAdmitted) {
  // The frame limit: a pairing frame passes, a longer one closes; admitted, 1 MiB passes.
  Phone& small = connect();
  say(small, message('0', std::string(UNADMITTED_FRAME - 4, ' ')));
  EXPECT_FALSE(small.client->closed);
  Phone& big = connect();
  say(big, message('0', std::string(UNADMITTED_FRAME - 3, ' ')));
  EXPECT_TRUE(big.client->closed);
  Phone& known = connect();
  admit(known, "dev-1");
  say(known, message(0x20, std::string(MAX_FRAME - 4, 'x')));
  EXPECT_FALSE(known.client->closed);
  EXPECT_EQ(count("cmd"), 1u);

  // The budget: once strangers each holding an unfinished frame fill it, the largest holders
  // (the oldest of equals) make room for whoever comes next. A stranger holding a few bytes
  // and the admitted phone are never the ones closed.
  Phone& few = connect("::ffff:10.0.1.1");
  ASSERT_EQ(::send(few.peer, "\0\0\0", 3, 0), 3);
  link->onReadable(few.client);
  std::string head = frame(message('0', std::string(UNADMITTED_FRAME - 4, ' ')));
  head.pop_back();
  std::vector<Phone*> holders;
  const size_t tries = UNADMITTED_BUDGET / head.size() + 8;
  for (size_t i = 0; i < tries; ++i) {
    Phone& s = connect("::ffff:10.0.0." + std::to_string(i));
    ASSERT_EQ(::send(s.peer, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    link->onReadable(s.client);
    EXPECT_FALSE(s.client->closed) << "the newcomer paid for the full budget";
    EXPECT_LE(link->unadmittedBytes(), UNADMITTED_BUDGET);
    holders.push_back(&s);
  }
  const size_t room = (UNADMITTED_BUDGET - 3) / head.size();
  for (size_t i = 0; i < tries; ++i) EXPECT_EQ(holders[i]->client->closed, i < tries - room) << i;
  EXPECT_FALSE(few.client->closed);
  EXPECT_FALSE(known.client->closed);
}

TEST_F(LinkLogic, StrangersThatSaidHelloSendOnlySmallFrames) {
  const std::string key(64, 'a');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  struct Case {
    const char* state;
    std::optional<std::string> hello;  // the id of its hello, none for no hello
    size_t frame;                      // the body length it announces
    bool closed;
  };
  const Case cases[] = {
      {"new", std::nullopt, UNADMITTED_FRAME, false},
      {"new", std::nullopt, UNADMITTED_FRAME + 1, true},
      {"hello without an id", "", UNADMITTED_FRAME, false},
      {"waiting", "dev-new", HELLO_SAID_FRAME, false},
      {"waiting", "dev-new", HELLO_SAID_FRAME + 1, true},
      {"waiting", "dev-new", UNADMITTED_FRAME, true},
      {"challenged", "dev-k", HELLO_SAID_FRAME, false},
      {"challenged", "dev-k", HELLO_SAID_FRAME + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.frame));
    Phone& p = connect("::ffff:10.0.2." + std::to_string(&c - cases));
    if (c.hello) hello(p, JS::Object{{"id", *c.hello}});
    ASSERT_FALSE(p.client->closed);
    // The head and the first bytes of the body: the limit counts before the body is there.
    std::string head = frame(message('9', std::string(c.frame - 4, ' '))).substr(0, 64);
    link->received(p.client, head);
    EXPECT_EQ(p.client->closed, c.closed);
  }
  // A waiting phone still sends what pairing needs.
  Phone& asking = connect("::ffff:10.0.3.1");
  hello(asking, JS::Object{{"id", "dev-asking"}, {"name", std::string(40, 'n')}});
  say(asking, message('5'));
  EXPECT_TRUE(asking.client->requested);
}

TEST_F(LinkLogic, PartSentFramesHaveADeadline) {
  VirtualClock clock;
  Phone& stuck = connect("::ffff:10.0.0.1");
  Phone& waiting = connect("::ffff:10.0.0.2");
  hello(waiting, JS::Object{{"id", "dev-new"}});  // no deadline of its own: waits for the user
  Phone& moving = connect("::ffff:10.0.0.3");
  hello(moving, JS::Object{{"id", "dev-moving"}});
  const std::string part = frame(message('5')).substr(0, 6);
  link->received(stuck.client, part);
  link->received(waiting.client, part);
  link->received(moving.client, part);
  // Frames that keep coming whole count anew from each one's first bytes.
  for (int i = 0; i < 4; ++i) {
    clock.advance(std::chrono::milliseconds(static_cast<int>(FRAME_WINDOW_MS / 4)));
    link->received(moving.client, frame(message('5')).substr(6) + part);
    link->sweep();
  }
  EXPECT_TRUE(stuck.client->closed);
  EXPECT_TRUE(waiting.client->closed);
  EXPECT_FALSE(moving.client->closed);
  link->received(moving.client, frame(message('5')).substr(6));
  clock.advance(std::chrono::milliseconds(static_cast<int>(FRAME_WINDOW_MS) * 2));
  link->sweep();
  EXPECT_FALSE(moving.client->closed);  // nothing unfinished, and it waits for the user
}

// Strangers from every address together are capped: the address holding the most makes room,
// its oldest stranger first (one holding a challenge last), for a newcomer of an address that
// holds none or two fewer; the newcomer of an address that holds its share is turned away.
TEST_F(LinkLogic, StrangersFromEveryAddressAreCappedFullestAddressFirst) {
  ASSERT_GE(raiseDescriptorLimit(), 2 * MAX_UNADMITTED + 64);  // both ends of each connection
  const std::string key(64, 'a');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  Socket::Listen l;
  l.backlog = static_cast<int>(2 * MAX_UNADMITTED);
  int lfd = Socket::listenTcp(l);
  ASSERT_GE(lfd, 0);
  const uint16_t port = static_cast<uint16_t>(Socket::localAddress(lfd).port());
  std::vector<int> dialled;
  auto dialFrom = [&](const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto at = NetAddress::parse(from, 0);
    auto to = NetAddress::parse("127.0.0.1", port);
    if (fd < 0 || ::bind(fd, at->sa(), at->size()) != 0 || ::connect(fd, to->sa(), to->size()) != 0)
      return -1;
    dialled.push_back(fd);
    return fd;
  };
  auto dial = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)  // seven to an address, below the cap of one address
      ASSERT_GE(dialFrom("127.0.3." + std::to_string(1 + dialled.size() / 7)), 0);
    for (size_t taken = 0; taken <= n; taken += ACCEPT_BATCH) link->onAccept(lfd);
  };
  // Closed by the Link: the peer sees the end.
  auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  dial(8);
  auto first = link->live();
  ASSERT_EQ(first.size(), 8u);
  // The oldest is a known phone answering its challenge: of its address, it goes last.
  link->received(first[0], frame(message('0', JS(JS::Object{{"id", "dev-k"}}).text())));
  ASSERT_TRUE(first[0]->nonce);
  Phone& known = connect("::ffff:10.9.9.9");
  admit(known, "dev-1");
  // Full after 248 more, every address holding 7. The next, from an address of 4, makes the
  // first address give way (its oldest not heard from); then one of 5 makes the second give
  // way, now the fullest; one of 6 is turned away.
  dial(MAX_UNADMITTED - 8 + 3);
  Queue::runMainFor(std::chrono::milliseconds(20));  // the closed sockets are let go
  auto strangers = [&] {
    size_t n = 0;
    for (const auto& c : link->live()) n += !c->trusted;
    return n;
  };
  EXPECT_EQ(strangers(), MAX_UNADMITTED);
  EXPECT_FALSE(first[0]->closed);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(first[i]->closed, i == 1 || i == 7) << i;
  EXPECT_FALSE(ended(dialled[dialled.size() - 2]));
  EXPECT_TRUE(ended(dialled.back()));
  EXPECT_FALSE(known.client->closed);
  // A phone from an address of its own always comes in: the third address gives way.
  ASSERT_GE(dialFrom("127.0.9.1"), 0);
  link->onAccept(lfd);
  Queue::runMainFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(link->live().back()->address.ends_with("127.0.9.1"));
  EXPECT_EQ(strangers(), MAX_UNADMITTED);
  EXPECT_TRUE(ended(dialled[14]));
  for (const auto& c : link->live()) link->close(c);
  for (int fd : dialled) ::close(fd);
  ::close(lfd);
  Queue::runMainFor(std::chrono::milliseconds(20));  // the closed sockets are let go
}

// A known phone dials while strangers from many addresses dial faster than the Link takes them,
// each showing at once that it is a stranger, or naming the phone itself (its id is no secret).
// The phone's hello came with its connection, or comes only after the Link took it: either way
// no newcomer pushes the phone out before it has answered its challenge.
TEST_F(LinkLogic, AKnownPhoneIsNotPushedOutByStrangersDiallingAfterIt) {
  ASSERT_GE(raiseDescriptorLimit(), 4 * MAX_UNADMITTED + 64);
  const std::string key(64, 'a');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  const std::string hello = frame(message('0', JS(JS::Object{{"id", "dev-k"}}).text()));
  const std::string unfinished("\0\0\x10\0xxxx", 8);
  struct Case {
    bool helloFirst;
    const std::string* crowdSays;
  };
  for (const auto& [helloFirst, crowdSays] :
       {Case{true, &unfinished}, Case{false, &unfinished}, Case{true, &hello}}) {
    SCOPED_TRACE(
        std::string(helloFirst ? "hello with the connection" : "hello after it was taken") +
        (crowdSays == &hello ? ", the crowd naming the phone" : ""));
    Socket::Listen l;
    l.backlog = static_cast<int>(2 * MAX_UNADMITTED);
    int lfd = Socket::listenTcp(l);
    ASSERT_GE(lfd, 0);
    const auto to = NetAddress::parse("127.0.0.1", Socket::localAddress(lfd).port());
    std::vector<int> dialled;
    auto dial = [&](const std::string& from, const std::string& bytes) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto at = NetAddress::parse(from, 0);
      if (fd < 0 || ::bind(fd, at->sa(), at->size()) != 0 ||
          ::connect(fd, to->sa(), to->size()) != 0)
        return -1;
      if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      dialled.push_back(fd);
      return fd;
    };
    const int phone = dial("127.0.4.1", helloFirst ? hello : "");
    ASSERT_GE(phone, 0);
    if (!helloFirst) link->onAccept(lfd);
    // Strangers, seven to an address, each sending the head of a frame it never finishes or
    // saying hello as the phone.
    const size_t crowd = MAX_UNADMITTED + 64;
    for (size_t i = 0; i < crowd; ++i)
      ASSERT_GE(dial("127.0.5." + std::to_string(1 + i / 7), *crowdSays), 0);
    for (size_t taken = 0; taken <= crowd + 1; taken += ACCEPT_BATCH) link->onAccept(lfd);
    auto live = link->live();
    ASSERT_EQ(live.size(), MAX_UNADMITTED);
    auto found = std::find_if(live.begin(), live.end(), [&](const Link::Ptr& c) {
      return c->address.ends_with("127.0.4.1");
    });
    ASSERT_NE(found, live.end()) << "the phone was pushed out";
    if (!helloFirst) link->received(*found, hello);
    EXPECT_TRUE((*found)->nonce) << "the phone got no challenge";
    for (const auto& c : link->live()) link->close(c);
    for (int fd : dialled) ::close(fd);
    ::close(lfd);
    Queue::runMainFor(std::chrono::milliseconds(20));
  }
}

// A listener, and connections dialled to it from 127.0.4.1 (the phone's address), all closed at
// the end; the hello of dev-k, a device with a key.
struct OneAddress {
  int lfd = -1;
  std::vector<int> dialled;
  const std::string hello = frame(message('0', JS(JS::Object{{"id", "dev-k"}}).text()));
  explicit OneAddress(Link& link) {
    link.trusted["dev-k"] = Entry{{"key", JS(std::string(64, 'a'))}, {"name", JS("K")}};
    Socket::Listen l;
    l.backlog = 64;
    lfd = Socket::listenTcp(l);
  }
  ~OneAddress() {
    for (int fd : dialled) ::close(fd);
    if (lfd >= 0) ::close(lfd);
  }
  int dial() {
    const auto to = NetAddress::parse("127.0.0.1", Socket::localAddress(lfd).port());
    const auto at = NetAddress::parse("127.0.4.1", 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    dialled.push_back(fd);
    if (::bind(fd, at->sa(), at->size()) != 0 || ::connect(fd, to->sa(), to->size()) != 0) return -1;
    return fd;
  }
};

// Idle connections from the phone's own address, dialling again as soon as one is dropped: the
// phone was taken before its hello came and its hello now waits unread while the Link takes a
// batch of newcomers. Its hello is read before any newcomer is looked at, so the phone holds
// its place with a challenge, and the newcomers past eight wait beside the address's places.
TEST_F(LinkLogic, APhonesWaitingHelloIsReadBeforeItsOwnAddressMakesRoom) {
  OneAddress from(*link);
  ASSERT_GE(from.lfd, 0);
  const int lfd = from.lfd;
  const std::string& hello = from.hello;
  auto dial = [&] { return from.dial(); };
  const int phone = dial();
  ASSERT_GE(phone, 0);
  link->onAccept(lfd);
  ASSERT_EQ(link->live().size(), 1u);
  const Link::Ptr taken = link->live().front();
  ASSERT_EQ(::send(phone, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  for (size_t i = 0; i < 2 * MAX_PER_ADDRESS; ++i) ASSERT_GE(dial(), 0);
  link->onAccept(lfd);
  EXPECT_FALSE(taken->closed) << "the phone was pushed out by its own address's crowd";
  EXPECT_TRUE(taken->nonce) << "the phone got no challenge";
  const auto live = link->live();
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const Link::Ptr& c) { return !c->waiting; }),
            static_cast<long>(MAX_PER_ADDRESS));
  EXPECT_EQ(live.size(), 2 * MAX_PER_ADDRESS);
  for (const auto& c : link->live()) link->close(c);
  Queue::runMainFor(std::chrono::milliseconds(20));
}

// The phone dials its own address's eight idle connections, and its hello is late (a phone
// busy elsewhere, a slow radio): newcomers of the address, silent as the crowd, push none of the
// address's places out, only the oldest waiting one once eight newer wait; its hello, once it
// comes, takes the place of the oldest idle one. A waiting one whose address's places are all
// admitted phones is closed once it speaks, and a newcomer then is turned away at once.
TEST_F(LinkLogic, ALateHelloIsNotPushedOutBySilentNewcomersOfItsAddress) {
  OneAddress from(*link);
  ASSERT_GE(from.lfd, 0);
  const int lfd = from.lfd;
  const std::string& hello = from.hello;
  auto dial = [&] { return from.dial(); };
  for (size_t i = 0; i < MAX_PER_ADDRESS; ++i) ASSERT_GE(dial(), 0);
  link->onAccept(lfd);
  const auto crowd = link->live();
  ASSERT_EQ(crowd.size(), MAX_PER_ADDRESS);
  const int phone = dial();
  ASSERT_GE(phone, 0);
  link->onAccept(lfd);
  ASSERT_EQ(link->live().size(), MAX_PER_ADDRESS + 1);
  const Link::Ptr taken = link->live().back();
  EXPECT_TRUE(taken->waiting);
  // Newcomers, one at a time as a crowd dials again, then a batch: the oldest waiting ones make
  // room among themselves once eight wait; no place of the address changes hands.
  for (size_t i = 0; i < MAX_PER_ADDRESS - 2; ++i) {
    ASSERT_GE(dial(), 0);
    link->onAccept(lfd);
  }
  EXPECT_FALSE(taken->closed) << "the phone was pushed out before its hello came";
  for (const auto& c : crowd) EXPECT_FALSE(c->closed);
  for (size_t i = 0; i < 2 * MAX_PER_ADDRESS; ++i) ASSERT_GE(dial(), 0);
  link->onAccept(lfd);
  EXPECT_TRUE(taken->closed) << "eight newer waiting ones were not room enough";
  EXPECT_EQ(link->live().size(), 2 * MAX_PER_ADDRESS);
  for (const auto& c : crowd) EXPECT_FALSE(c->closed);

  // Again, the hello coming while seven newer ones wait.
  const int again = dial();
  ASSERT_GE(again, 0);
  link->onAccept(lfd);
  const Link::Ptr second = link->live().back();
  ASSERT_TRUE(second->waiting);
  for (size_t i = 0; i < MAX_PER_ADDRESS - 1; ++i) ASSERT_GE(dial(), 0);
  link->onAccept(lfd);
  ASSERT_FALSE(second->closed);
  ASSERT_EQ(::send(again, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  link->onReadable(second);
  EXPECT_FALSE(second->closed);
  EXPECT_FALSE(second->waiting);
  EXPECT_TRUE(second->nonce) << "the phone got no challenge";
  EXPECT_TRUE(crowd.front()->closed) << "the oldest idle one did not make room";
  for (size_t i = 1; i < crowd.size(); ++i) EXPECT_FALSE(crowd[i]->closed);

  // Every place an admitted phone's: a waiting one that speaks is closed, a newcomer is turned
  // away at once, the phones stay.
  const int late = dial();
  ASSERT_GE(late, 0);
  link->onAccept(lfd);
  const Link::Ptr last = link->live().back();
  ASSERT_TRUE(last->waiting);
  for (const auto& c : link->live())
    if (!c->waiting) c->trusted = true;
  ASSERT_EQ(::send(late, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  link->onReadable(last);
  EXPECT_TRUE(last->closed);
  const size_t before = link->live().size();
  ASSERT_GE(dial(), 0);
  link->onAccept(lfd);
  EXPECT_EQ(link->live().size(), before);
  size_t placed = 0;
  for (const auto& c : link->live()) placed += c->trusted;
  EXPECT_EQ(placed, MAX_PER_ADDRESS);
  for (const auto& c : link->live()) link->close(c);
  Queue::runMainFor(std::chrono::milliseconds(20));
}

TEST_F(LinkLogic, StrangersHaveSecondsToHelloOrProve) {
  VirtualClock clock;
  const std::string key(64, 'a');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  Phone& silent = connect();
  Phone& waiting = connect();
  hello(waiting, JS::Object{{"id", "dev-new"}});  // unknown: waits for the user
  Phone& challenged = connect();
  Phone& known = connect();
  admit(known, "dev-1");
  clock.advance(std::chrono::milliseconds(static_cast<int>(HELLO_WINDOW_MS) - 2000));
  hello(challenged, JS::Object{{"id", "dev-k"}});
  ASSERT_TRUE(challenged.client->nonce);
  link->sweep();
  EXPECT_FALSE(silent.client->closed);
  clock.advance(std::chrono::milliseconds(2000));
  link->sweep();
  EXPECT_TRUE(silent.client->closed);
  EXPECT_FALSE(waiting.client->closed);
  EXPECT_FALSE(challenged.client->closed);  // its time runs from the challenge
  clock.advance(std::chrono::milliseconds(static_cast<int>(HELLO_WINDOW_MS)));
  link->sweep();
  EXPECT_TRUE(challenged.client->closed);
  EXPECT_FALSE(waiting.client->closed);
  EXPECT_FALSE(known.client->closed);
}

// A hello starts the pairing afresh: nothing stays of an id the connection named before (its
// challenge, the user's yes), a connection holding a challenge always has a deadline, and one
// without an id must say hello anew in time. Only a connection's first hello, naming a device
// with a key, and the proof answering it pass the pace of their address.
TEST_F(LinkLogic, AHelloStartsThePairingAfresh) {
  VirtualClock clock;
  const std::string key(64, 'a');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  const auto window = std::chrono::milliseconds(static_cast<int>(HELLO_WINDOW_MS));

  // The known id, then an unknown one: no challenge is left to answer.
  Phone& turned = connect("::ffff:10.0.0.1");
  hello(turned, JS::Object{{"id", "dev-k"}});
  ASSERT_TRUE(turned.client->nonce);
  const std::string challenge = *turned.client->nonce;
  hello(turned, JS::Object{{"id", "dev-new"}});
  EXPECT_FALSE(turned.client->nonce);
  EXPECT_EQ(turned.client->deadline, 0);  // a new device waits for the user
  // The proof of dev-k's key for the earlier challenge: nothing to answer.
  const auto mac = Crypto::hmacSha256(*unhex(key), challenge);
  const std::string h = hex(std::string(reinterpret_cast<const char*>(mac.data()), mac.size()));
  say(turned, message('7', JS(JS::Object{{"h", h}}).text()));
  EXPECT_FALSE(turned.client->trusted);
  EXPECT_EQ(turned.frames().size(), 2u);  // the challenge and the wait of the new device

  // The known id, then none; a new device, then none: each must say hello anew in time.
  Phone& unnamedAfterKey = connect("::ffff:10.0.0.2");
  hello(unnamedAfterKey, JS::Object{{"id", "dev-k"}});
  hello(unnamedAfterKey, JS::Object{{"name", "x"}});
  EXPECT_FALSE(unnamedAfterKey.client->nonce);
  Phone& unnamedAfterNew = connect("::ffff:10.0.0.3");
  hello(unnamedAfterNew, JS::Object{{"id", "dev-new2"}});
  EXPECT_EQ(unnamedAfterNew.client->deadline, 0);  // waits for the user
  hello(unnamedAfterNew, JS::Object{{"name", "x"}});
  EXPECT_GT(unnamedAfterNew.client->deadline, 0);

  // The user's yes to one device admits no other.
  Phone& swapped = connect("::ffff:10.0.0.4");
  hello(swapped, JS::Object{{"id", "dev-a"}});
  link->onMessage(JS::Object{{"connect", "dev-a"}});
  ASSERT_TRUE(swapped.client->asked);
  hello(swapped, JS::Object{{"id", "dev-k"}});
  say(swapped, message('3', "\x01"));
  EXPECT_FALSE(swapped.client->trusted);
  EXPECT_EQ(link->trusted["dev-k"]["key"], JS(key));

  // The pace of an address spent by a stranger: a connection's second hello naming the key is
  // dropped and its first is answered, and the proof of that first challenge gets through.
  Phone& spender = connect("::ffff:10.0.0.5");
  for (int i = 0; i < 20; ++i) hello(spender, JS::Object{{"id", "dev-z"}});
  Phone& again = connect("::ffff:10.0.0.5");
  hello(again, JS::Object{{"id", "dev-k"}});
  ASSERT_TRUE(again.client->nonce);
  const std::string first = *again.client->nonce;
  hello(again, JS::Object{{"id", "dev-k"}});
  EXPECT_EQ(again.client->nonce, first);
  EXPECT_EQ(again.frames().size(), 1u);
  prove(again, key);
  EXPECT_TRUE(again.client->trusted);

  clock.advance(window);
  link->sweep();
  EXPECT_TRUE(unnamedAfterKey.client->closed);
  EXPECT_TRUE(unnamedAfterNew.client->closed);
  EXPECT_FALSE(turned.client->closed);  // a new device: it waits for the user
}

TEST_F(LinkLogic, PairingMessagesArePacedPerAddress) {
  VirtualClock clock;
  Phone& a = connect("::ffff:10.0.0.1");
  Phone& a2 = connect("10.0.0.1");  // the same address without the prefix
  Phone& b = connect("::ffff:10.0.0.2");
  for (int i = 0; i < 20; ++i) hello(i % 2 ? a : a2, JS::Object{{"id", "dev-a"}});
  for (int i = 0; i < 3; ++i) hello(b, JS::Object{{"id", "dev-b"}});
  EXPECT_EQ(a.frames().size() + a2.frames().size(), static_cast<size_t>(PAIRING_BURST));
  EXPECT_EQ(b.frames().size(), 3u);
  clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 20; ++i) hello(a, JS::Object{{"id", "dev-a"}});
  EXPECT_EQ(a.frames().size(), static_cast<size_t>(PAIRING_RATE));
  // An admitted phone is not paced.
  Phone& known = connect("::ffff:10.0.0.1");
  clock.advance(std::chrono::seconds(10));
  admit(known, "dev-1");
  for (int i = 0; i < 20; ++i) say(known, message(0x20));
  EXPECT_EQ(count("cmd"), 20u);

  // Strangers that spend their address's pace keep no known phone of that address from
  // proving its key, however often it comes back; its failed proofs are paced.
  const std::string key(64, 'b');
  link->trusted["dev-k"] = Entry{{"key", JS(key)}, {"name", JS("K")}};
  for (int i = 0; i < 20; ++i) hello(a, JS::Object{{"id", "dev-a"}});
  for (int round = 0; round < 6; ++round) {
    Phone& back = connect("::ffff:10.0.0.1");
    hello(back, JS::Object{{"id", "dev-k"}});
    ASSERT_EQ(back.frames().size(), 1u) << round;  // its challenge
    prove(back, key);
    EXPECT_TRUE(back.client->trusted) << round;
    link->close(back.client);
  }
  size_t replies = 0;
  for (int i = 0; i < 6; ++i) {
    Phone& wrong = connect("::ffff:10.0.0.1");
    hello(wrong, JS::Object{{"id", "dev-k"}});
    say(wrong, message('7', JS(JS::Object{{"h", std::string(64, '0')}}).text()));
    replies += wrong.frames().size() - 1;  // past its challenge
    link->close(wrong.client);
  }
  EXPECT_EQ(replies, 0u);
}

TEST_F(LinkLogic, PairingNotificationsAreSpacedForAllDevices) {
  VirtualClock clock;
  int n = 0;
  auto ask = [&](const std::string& id) {
    Phone& p = connect("::ffff:10.1.0." + std::to_string(++n));
    hello(p, JS::Object{{"id", id}, {"name", id}});
    say(p, message('5'));
  };
  const std::string muted = "Wi-Fi: много запросов доступа — уведомления не чаще раза в 5 с";
  ask("dev-1");
  ask("dev-2");
  ask("dev-3");
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(logs(muted), 1u);  // the rest logged once
  clock.advance(std::chrono::milliseconds(static_cast<int>(NOTIFY_ANY_GAP_MS)));
  ask("dev-4");
  ask("dev-5");
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_EQ(logs(muted), 2u);
  EXPECT_EQ(logs("Wi-Fi: «dev-5» просит доступ с телефона — Allow в значке помощника"), 1u);
}

// A new key that cannot be written is not given: the phone is answered "wait" without token or
// key, stays untrusted and out of the allow list, and the list in memory is what the disk holds
// (a phone paired before keeps its old key). The log says why.
TEST_F(LinkLogic, ANewKeyThatCannotBeWrittenAdmitsNothing) {
  const std::string oldKey(64, 'b');
  std::ofstream(dir.string() + ".file") << "x";
  link = std::make_unique<Link>(dir.string() + ".file/sub", "mid", "Studio");
  link->toCore = [this](const JS& m) { core.push_back(m); };
  link->trusted["dev-old"] = Entry{{"added", JS("a")}, {"key", JS(oldKey)}, {"name", JS("Old")}};
  const TrustedMap before = link->trusted;
  for (const char* id : {"dev-new", "dev-old"}) {
    SCOPED_TRACE(id);
    core.clear();
    Phone& p = connect();
    hello(p, JS::Object{{"id", id}, {"name", "Phone"}});
    // A phone paired before that lost its key (reinstalled) fails its proof first.
    if (p.client->nonce) say(p, message('7', JS(JS::Object{{"h", std::string(64, '0')}}).text()));
    p.frames();
    link->onMessage(JS::Object{{"connect", id}});
    say(p, message('3', "\x01"));
    auto frames = p.frames();
    ASSERT_FALSE(frames.empty());
    const JS st = parseBody(frames.back());
    EXPECT_EQ(frames.back()[3], '1');
    EXPECT_EQ(jsStr(st["s"]), "wait");
    EXPECT_EQ(st["t"], nullptr);
    EXPECT_EQ(st["k"], nullptr);
    EXPECT_FALSE(p.client->trusted);
    EXPECT_EQ(trustedText(link->trusted), trustedText(before));
    EXPECT_EQ(count("phone"), 0u);
    for (const auto& m : core) {
      if (const JS* a = m["allow"]) {
        EXPECT_EQ(a->text(), "[]");
      }
    }
    const auto lines = logLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                             return l.starts_with("не сохранил список устройств: ");
                           }),
              lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                             return l.starts_with(
                                 "Wi-Fi: «Phone» не допущено — ключ не записан "
                                 "на диск: ");
                           }),
              lines.end());
    link->close(p.client);
    p.client.reset();
  }
  std::filesystem::remove(dir.string() + ".file");
}

// A devices.json that cannot be read for a reason that may pass (reads failing after it opened,
// no permission, a folder in its place, a link to a file not there yet) is neither emptied nor kept
// aside: the next Allow is not admitted, a removal is answered not ok with the reason. Once the
// file reads, its phone is known again before anything is saved, and its phones stay beside the new
// one.
TEST_F(LinkLogic, AListThatCannotBeReadIsNotReplacedByTheNextAllow) {
  VirtualClock clock;
  const std::string oldKey(64, 'b');
  const std::string list = R"({"dev-old":{"added":"a","key":")" + oldKey + R"(","name":"Old"}})";
  const std::filesystem::path file = dir / "devices.json";
  test::FileModesHold modes;
  ASSERT_TRUE(modes.ok()) << std::strerror(errno);
  for (Unreadable how : {Unreadable::ioError, Unreadable::noPermission, Unreadable::folder,
                         Unreadable::missingTarget}) {
    SCOPED_TRACE(UnreadableFiles::name(how));
    for (auto& p : phones)
      if (p->client) link->close(p->client);
    phones.clear();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    newLink();
    UnreadableFiles unreadable(how, dir);
    ASSERT_TRUE(unreadable.make("devices.json", list)) << "a FUSE mount needs root";
    const auto type = std::filesystem::symlink_status(file).type();
    link->loadTrusted();
    EXPECT_TRUE(link->trusted.empty());
    auto refused = [&](const char* id) {
      Phone& p = connect();
      hello(p, JS::Object{{"id", id}, {"name", "Phone"}});
      link->onMessage(JS::Object{{"connect", id}});
      say(p, message('3', "\x01"));
      const bool trusted = p.client->trusted;
      link->close(p.client);
      p.client.reset();
      return !trusted;
    };
    EXPECT_TRUE(refused("dev-new"));
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
    core.clear();
    link->onMessage(JS::Object{{"remove", "dev-old"}});
    std::optional<JS> answer;
    for (const auto& m : core)
      if (m["removed"]) answer = m;
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"]->boolean(), false) << answer->text();
    EXPECT_NE(
        jsStr((*answer)["error"]).find("devices.json could not be read (" + unreadable.why() + ")"),
        std::string::npos)
        << answer->text();

    // The failure passes: the phone paired before proves its key, and the file's phone and the
    // new one are both on disk.
    ASSERT_TRUE(unreadable.pass());
    clock.advance(std::chrono::milliseconds(static_cast<int>(Link::LIST_RETRY_MS)));
    Phone& old = connect();
    hello(old, JS::Object{{"id", "dev-old"}, {"name", "Old"}});
    prove(old, oldKey);
    EXPECT_TRUE(old.client->trusted);
    EXPECT_EQ(logs("список устройств прочитан: 1 устройств"), 1u);
    Phone& p = connect();
    admit(p, "dev-new");
    const auto onDisk = parseTrusted(fileText());
    EXPECT_TRUE(onDisk.count("dev-old"));
    EXPECT_TRUE(onDisk.count("dev-new"));
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();
  }
}

// A removal that cannot be written refuses the phone at once and tells the core it is not on
// disk, with the reason; the list is written once it can be, on a later sweep.
TEST_F(LinkLogic, ARemovalThatCannotBeWrittenIsSaidAndWrittenLater) {
  VirtualClock clock;
  Phone& p = connect();
  admit(p, "dev-1");
  ASSERT_NE(fileText().find("dev-1"), std::string::npos);
  const std::filesystem::path away = dir.string() + ".away";
  std::filesystem::rename(dir, away);
  std::ofstream(dir) << "x";  // the support folder cannot be made
  core.clear();
  link->onMessage(JS::Object{{"remove", "dev-1"}});
  EXPECT_TRUE(p.client->closed);
  EXPECT_FALSE(link->trusted.count("dev-1"));
  std::optional<JS> answer;
  for (const auto& m : core)
    if (m["removed"]) answer = m;
  ASSERT_TRUE(answer);
  EXPECT_EQ(jsStr((*answer)["removed"]), "dev-1");
  EXPECT_EQ((*answer)["ok"]->boolean(), false);
  EXPECT_TRUE(jsStr((*answer)["error"]).starts_with("access removed until the next start only"))
      << answer->text();
  EXPECT_EQ(logs("Wi-Fi: устройство dev-1 — доступ убран"), 1u);

  std::filesystem::remove(dir);
  std::filesystem::rename(away, dir);
  link->sweep();  // too early: the retry waits its gap
  EXPECT_NE(fileText().find("dev-1"), std::string::npos);
  clock.advance(std::chrono::milliseconds(static_cast<int>(Link::SAVE_RETRY_MS)));
  link->sweep();
  EXPECT_EQ(fileText().find("dev-1"), std::string::npos);
  EXPECT_EQ(logs("список устройств записан"), 1u);
  link->sweep();
  clock.advance(std::chrono::milliseconds(static_cast<int>(Link::SAVE_RETRY_MS)));
  link->sweep();
  EXPECT_EQ(logs("список устройств записан"), 1u);  // written once
}

// A removal that the disk takes is answered ok; so is one of a device the list never held.
TEST_F(LinkLogic, RemovalsThatHoldAreAnsweredOk) {
  Phone& p = connect();
  admit(p, "dev-1");
  for (const char* id : {"dev-1", "dev-unknown"}) {
    core.clear();
    link->onMessage(JS::Object{{"remove", id}});
    std::optional<JS> answer;
    for (const auto& m : core)
      if (m["removed"]) answer = m;
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->text(), JS(JS::Object{{"removed", id}, {"ok", true}}).text());
  }
  EXPECT_EQ(fileText().find("dev-1"), std::string::npos);
}

}  // namespace
}  // namespace marovek::link

#include "platform/midi/MidiClient.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/jack/JackClients.h"
#include "platform/midi/MidiClientImpl.h"
#include "platform/midi/MidiRefs.h"
#include "shared/UMPParser.h"
#include "shared/Ump.h"
#include "tests/TestJack.h"

extern char** environ;

namespace marovek {
namespace {

using Bytes = std::vector<uint8_t>;
using Word = uint32_t;
using Words = std::vector<Word>;
using namespace std::chrono_literals;

// Names unique to this test process: tests run in parallel against one JACK server.
std::string unique(const std::string& base) { return base + " " + std::to_string(getpid()); }

UMPEventList listOf(const Words& words) {
  UMPEventList l;
  l.add(words);
  return l;
}
UMPEventList listOf(const Bytes& message) { return listOf(ump(message)); }

// Collects what a receiver gets; the receiver only copies, as receivers must.
class Inbox {
 public:
  MidiClient::Receiver receiver() {
    return [this](const UMPEventList& l) {
      std::lock_guard lock(mu_);
      for (size_t p = 0; p < l.size(); ++p) {
        maxPacket_ = std::max(maxPacket_, l.packet(p).size());
        auto w = l.packet(p);
        words_.insert(words_.end(), w.begin(), w.end());
      }
      cv_.notify_all();
    };
  }
  // Waits until `n` words arrived (or 5 s); returns what is there.
  Words wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return words_.size() >= n; });
    return words_;
  }
  Words now() {
    std::lock_guard lock(mu_);
    return words_;
  }
  size_t maxPacket() {
    std::lock_guard lock(mu_);
    return maxPacket_;
  }
  std::vector<Bytes> messages() {
    std::vector<Bytes> out;
    UMPParser p(true, [&](const Bytes& m) { out.push_back(m); });
    p.feed(now());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Words words_;
  size_t maxPacket_ = 0;
};

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<MidiEndpoint> find(const std::vector<MidiEndpoint>& eps, const std::string& name) {
  for (const auto& e : eps) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

size_t count(const std::vector<MidiEndpoint>& eps, const std::string& part) {
  return std::count_if(eps.begin(), eps.end(), [&](const MidiEndpoint& e) {
    return e.name.find(part) != std::string::npos;
  });
}

// Another client hears of a new endpoint a moment later on some servers (PipeWire): waits until
// `c` lists every one of `refs` among its sources and destinations.
bool lists(MidiClient& c, std::initializer_list<MidiRef> refs) {
  return eventually([&] {
    auto all = c.sources();
    const auto dests = c.destinations();
    all.insert(all.end(), dests.begin(), dests.end());
    return std::all_of(refs.begin(), refs.end(), [&](MidiRef r) {
      return std::any_of(all.begin(), all.end(), [&](const MidiEndpoint& e) { return e.ref == r; });
    });
  });
}

// What one input port got, list by list, with the reference value of each.
class RefInbox {
 public:
  MidiClient::SourceReceiver receiver() {
    return [this](const UMPEventList& l, const std::any& ref) {
      const std::string* tag = std::any_cast<std::string>(&ref);
      std::lock_guard lock(mu_);
      Words w;
      for (size_t p = 0; p < l.size(); ++p)
        w.insert(w.end(), l.packet(p).begin(), l.packet(p).end());
      got_.emplace_back(tag ? *tag : "-", std::move(w));
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, Words>> wait(size_t lists) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return got_.size() >= lists; });
    return got_;
  }
  // Every word by reference value, in arrival order.
  std::map<std::string, Words> byRef(size_t lists) {
    std::map<std::string, Words> out;
    for (auto& [tag, w] : wait(lists)) out[tag].insert(out[tag].end(), w.begin(), w.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Words>> got_;
};

class MidiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = MidiClient::create(unique("test A"));
    b = MidiClient::create(unique("test B"));
    ASSERT_TRUE(a && b) << "no JACK server: run scripts/services start";
  }
  // Receivers may run until the clients are gone, so their inboxes outlive the clients.
  Inbox& newInbox() { return inboxes_.emplace_back(); }
  RefInbox& newRefInbox() { return refInboxes_.emplace_back(); }

 private:
  std::deque<Inbox> inboxes_;
  std::deque<RefInbox> refInboxes_;

 protected:
  std::shared_ptr<MidiClient> a, b;
};

TEST_F(MidiClientTest, MessagesTravelFromOneClientsSourceToAnothersInputPort) {
  const std::string name = unique("notes");
  MidiRef src = a->virtualSource(name);
  ASSERT_NE(src, 0u);
  Inbox& inbox = newInbox();
  MidiRef in = b->inputPort("listen", inbox.receiver());
  ASSERT_NE(in, 0u);
  // Another client hears of a new endpoint a moment later on some servers (PipeWire).
  std::optional<MidiEndpoint> seen;
  ASSERT_TRUE(eventually([&] { return (seen = find(b->sources(), name)).has_value(); }))
      << "source not listed by the other client";
  EXPECT_EQ(seen->ref, src);
  ASSERT_TRUE(b->connectSource(in, seen->ref));

  Bytes sysex{0xF0};
  for (int i = 0; i < 400; ++i) sysex.push_back(i % 128);
  sysex.push_back(0xF7);
  const std::vector<Bytes> messages = {{0x90, 0x3C, 0x7F},
                                       {0xC5, 0x07},
                                       {0xF8},
                                       {0xF2, 0x10, 0x20},
                                       {0xF3, 0x05},
                                       {0xF6},
                                       {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                                       sysex,
                                       {0xE0, 0x00, 0x40}};
  Words expected;
  for (const auto& m : messages) {
    Words w = ump(m);
    expected.insert(expected.end(), w.begin(), w.end());
    if (m == sysex) {
      // As a long message goes out: in slices of 64 words, one call each.
      for (size_t i = 0; i < w.size(); i += 64) {
        ASSERT_TRUE(
            a->received(src, listOf(Words(w.begin() + i, w.begin() + std::min(w.size(), i + 64)))));
      }
    } else {
      ASSERT_TRUE(a->received(src, listOf(m)));
    }
  }
  EXPECT_EQ(inbox.wait(expected.size()), expected);
  EXPECT_LE(inbox.maxPacket(), 64u);
  EXPECT_EQ(a->dropped() + b->dropped(), 0u);

  // Disconnected, nothing more arrives.
  ASSERT_TRUE(b->disconnectSource(in, src));
  ASSERT_TRUE(a->received(src, listOf(Bytes{0x80, 0x3C, 0})));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.now().size(), expected.size());
}

// Far more than one cycle of a port carries, played at once: every message arrives, in order.
// (PipeWire loses all of a cycle's events when they are more than its port's buffer holds.)
TEST_F(MidiClientTest, ABurstLargerThanACycleCarriesArrivesWholeAndInOrder) {
  auto sysex = [](size_t size, int k) {
    Bytes m(size, static_cast<uint8_t>(k % 128));
    m.front() = 0xF0;
    m[1] = static_cast<uint8_t>(k % 128);
    m[2] = static_cast<uint8_t>(k / 128);
    m.back() = 0xF7;
    return m;
  };
  struct Case {
    const char* what;
    std::vector<Bytes> burst;
  };
  std::vector<Case> cases(3);
  cases[0].what = "3000 notes";
  for (int k = 0; k < 3000; ++k)
    cases[0].burst.push_back({0x90, static_cast<uint8_t>(k % 128), static_cast<uint8_t>(k / 128 + 1)});
  cases[1].what = "60 SysEx of 1200 bytes";
  for (int k = 0; k < 60; ++k) cases[1].burst.push_back(sysex(1200, k));
  cases[2].what = "notes, SysEx up to the largest message, notes";
  for (int k = 0; k < 500; ++k) cases[2].burst.push_back({0xB0, 0x07, static_cast<uint8_t>(k % 128)});
  for (size_t size : {MidiClient::MAX_MESSAGE, size_t{16000}, size_t{32}, MidiClient::MAX_MESSAGE})
    cases[2].burst.push_back(sysex(size, static_cast<int>(size % 100)));
  for (int k = 0; k < 500; ++k) cases[2].burst.push_back({0xE0, 0x00, static_cast<uint8_t>(k % 128)});

  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].what);
    const std::string name = unique("burst " + std::to_string(c));
    MidiRef src = a->virtualSource(name);
    ASSERT_NE(src, 0u);
    Inbox& inbox = newInbox();
    MidiRef in = b->inputPort("burst in " + std::to_string(c), inbox.receiver());
    std::optional<MidiEndpoint> seen;
    ASSERT_TRUE(eventually([&] { return (seen = find(b->sources(), name)).has_value(); }));
    ASSERT_TRUE(b->connectSource(in, seen->ref));
    // One list: the whole burst is in the source's ring within one cycle.
    UMPEventList list;
    Words expected;
    for (const auto& m : cases[c].burst) {
      Words w = ump(m);
      expected.insert(expected.end(), w.begin(), w.end());
      for (size_t i = 0; i < w.size(); i += 64)
        list.add(std::span(w).subspan(i, std::min<size_t>(64, w.size() - i)));
    }
    ASSERT_TRUE(a->received(src, list));
    const Words got = inbox.wait(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "messages lost or out of order";
    EXPECT_EQ(a->dropped() + b->dropped(), 0u);
  }
}

TEST_F(MidiClientTest, VirtualSourceAndDestinationShareOneName) {
  const std::string name = unique("MAROVEK WiFi");
  Inbox& fromPeer = newInbox();
  MidiRef src = a->virtualSource(name);
  MidiRef dst = a->virtualDestination(name, fromPeer.receiver());
  ASSERT_NE(src, 0u);
  ASSERT_NE(dst, 0u);
  EXPECT_NE(src, dst);

  // Another client hears of new endpoints a moment later on some servers (PipeWire).
  std::vector<MidiEndpoint> sources, dests;
  EXPECT_TRUE(eventually([&] {
    sources = b->sources();
    dests = b->destinations();
    return find(sources, name) && find(dests, name);
  }));
  EXPECT_EQ(count(sources, name), 1u);
  EXPECT_EQ(count(dests, name), 1u);
  auto s = find(sources, name), d = find(dests, name);
  ASSERT_TRUE(s && d) << "listed under another name";
  EXPECT_EQ(b->displayName(d->ref), name);
  EXPECT_EQ(a->displayName(src), name);

  // The peer writes to the destination and reads the source.
  Inbox& toPeer = newInbox();
  MidiRef out = b->outputPort("peer out");
  MidiRef in = b->inputPort("peer in", toPeer.receiver());
  ASSERT_TRUE(b->connectSource(in, s->ref));
  ASSERT_TRUE(b->send(out, d->ref, listOf(Bytes{0xB0, 0x10, 0x40})));
  // A virtual source reaches every reader, here two ports of two clients.
  Inbox& alsoToPeer = newInbox();
  MidiRef in2 = a->inputPort("own in", alsoToPeer.receiver());
  ASSERT_TRUE(a->connectSource(in2, src));
  ASSERT_TRUE(a->received(src, listOf(Bytes{0x90, 0x01, 0x02})));
  EXPECT_EQ(fromPeer.wait(1), (Words{0x20B01040}));
  EXPECT_EQ(toPeer.wait(1), (Words{0x20900102}));
  EXPECT_EQ(alsoToPeer.wait(1), (Words{0x20900102}));
}

TEST_F(MidiClientTest, InputAndOutputPortsAreNotEndpoints) {
  const std::string tag = unique("phone");
  Inbox &inbox = newInbox(), &target = newInbox();
  MidiRef out = a->outputPort(tag + " out");
  MidiRef in = a->inputPort(tag + " in", inbox.receiver());
  MidiRef dst = b->virtualDestination(unique("target"), target.receiver());
  MidiRef src = b->virtualSource(unique("origin"));
  ASSERT_TRUE(out && in && dst && src);
  ASSERT_TRUE(lists(*a, {dst, src}));
  ASSERT_TRUE(a->send(out, dst, listOf(Bytes{0x90, 1, 1})));  // makes its connection port
  ASSERT_TRUE(a->connectSource(in, src));
  EXPECT_EQ(target.wait(1).size(), 1u);

  for (auto* c : {a.get(), b.get()}) {
    auto sources = c->sources(), dests = c->destinations();
    EXPECT_EQ(count(sources, tag) + count(dests, tag), 0u);
    EXPECT_EQ(count(sources, a->name()) + count(dests, a->name()), 0u);
    for (const auto& e : sources) EXPECT_NE(e.name.rfind("~", 0), 0u) << e.name;
    for (const auto& e : dests) EXPECT_NE(e.name.rfind("~", 0), 0u) << e.name;
  }
  EXPECT_EQ(b->displayName(in), "");
  // Endpoints can only be reached as endpoints: a port is no destination or source.
  EXPECT_FALSE(b->send(b->outputPort("x"), in, listOf(Bytes{0x90, 1, 1})));
  MidiRef y = b->inputPort("y", MidiClient::Receiver());
  EXPECT_FALSE(b->connectSource(y, out));
  EXPECT_FALSE(b->connectSource(y, in));
  EXPECT_FALSE(b->connectSource(y, dst));  // a destination is not a source either
}

TEST_F(MidiClientTest, SendReachesOnlyItsDestination) {
  Inbox &one = newInbox(), &two = newInbox();
  MidiRef d1 = b->virtualDestination(unique("dest 1"), one.receiver());
  MidiRef d2 = b->virtualDestination(unique("dest 2"), two.receiver());
  MidiRef out = a->outputPort("out");
  ASSERT_TRUE(d1 && d2 && out);
  ASSERT_TRUE(lists(*a, {d1, d2}));
  ASSERT_TRUE(a->send(out, d1, listOf(Bytes{0x90, 1, 1})));
  ASSERT_TRUE(a->send(out, d2, listOf(Bytes{0x90, 2, 2})));
  ASSERT_TRUE(a->send(out, d1, listOf(Bytes{0x90, 3, 3})));
  // A second output port of the same client to the same destination.
  MidiRef out2 = a->outputPort("out");
  ASSERT_TRUE(a->send(out2, d2, listOf(Bytes{0x90, 4, 4})));
  EXPECT_EQ(one.wait(2), (Words{0x20900101, 0x20900303}));
  EXPECT_EQ(two.wait(2), (Words{0x20900202, 0x20900404}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(one.now().size(), 2u);
  EXPECT_EQ(two.now().size(), 2u);
}

TEST_F(MidiClientTest, GoneDestinationFailsQuietlyAndWorksAgainWhenBack) {
  const std::string name = unique("coming and going");
  Inbox &first = newInbox(), &second = newInbox();
  MidiRef d = b->virtualDestination(name, first.receiver());
  MidiRef out = a->outputPort("out");
  // Another client's new endpoint is known once this client hears of it (a moment later on
  // some servers, PipeWire); a send before that sends nothing.
  ASSERT_TRUE(eventually([&] { return a->send(out, d, listOf(Bytes{0x90, 1, 1})); }));
  EXPECT_EQ(first.wait(1).size(), 1u);

  b->dispose(d);
  // Another client hears of it a moment later on some servers (PipeWire).
  EXPECT_TRUE(eventually([&] { return !find(a->destinations(), name); }));
  EXPECT_FALSE(a->send(out, d, listOf(Bytes{0x90, 2, 2})));
  EXPECT_EQ(a->displayName(d), "");

  // The same endpoint again keeps its reference and is reached again.
  MidiRef again = b->virtualDestination(name, second.receiver());
  EXPECT_EQ(again, d);
  ASSERT_TRUE(eventually([&] { return a->send(out, d, listOf(Bytes{0x90, 3, 3})); }));
  EXPECT_EQ(second.wait(1), (Words{0x20900303}));
  EXPECT_EQ(first.now().size(), 1u);

  // Unknown references and a disposed output port are refused.
  EXPECT_FALSE(a->send(out, 0, listOf(Bytes{0x90, 1, 1})));
  EXPECT_FALSE(a->send(0xFFFFFF, d, listOf(Bytes{0x90, 1, 1})));
  a->dispose(out);
  EXPECT_FALSE(a->send(out, d, listOf(Bytes{0x90, 1, 1})));
  EXPECT_FALSE(a->received(0, listOf(Bytes{0x90, 1, 1})));
}

TEST_F(MidiClientTest, DisposedInputPortStopsReceiving) {
  Inbox& inbox = newInbox();
  MidiRef src = a->virtualSource(unique("src"));
  MidiRef in = b->inputPort("in", inbox.receiver());
  ASSERT_TRUE(lists(*b, {src}));
  ASSERT_TRUE(b->connectSource(in, src));
  ASSERT_TRUE(a->received(src, listOf(Bytes{0x90, 1, 1})));
  EXPECT_EQ(inbox.wait(1).size(), 1u);
  b->dispose(in);
  ASSERT_TRUE(a->received(src, listOf(Bytes{0x90, 2, 2})));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.now().size(), 1u);
  EXPECT_FALSE(b->connectSource(in, src));
}

TEST_F(MidiClientTest, OversizedMessageIsDroppedAndCounted) {
  Inbox& inbox = newInbox();
  MidiRef d = b->virtualDestination(unique("big"), inbox.receiver());
  MidiRef out = a->outputPort("out");
  ASSERT_TRUE(lists(*a, {d}));
  Bytes huge(100000, 0x11);
  huge[0] = 0xF0;
  huge.push_back(0xF7);
  EXPECT_FALSE(a->send(out, d, listOf(huge)));
  EXPECT_EQ(a->dropped(), 1u);
  // Later messages are not affected.
  Bytes fine(4000, 0x22);
  fine[0] = 0xF0;
  fine.push_back(0xF7);
  ASSERT_TRUE(a->send(out, d, listOf(fine)));
  EXPECT_EQ(inbox.wait(ump(fine).size()), ump(fine));
}

TEST_F(MidiClientTest, ChangesAreNotified) {
  std::atomic<int> changes{0};
  auto watcher = MidiClient::create(unique("watcher"), [&] { changes++; });
  ASSERT_TRUE(watcher);
  std::this_thread::sleep_for(200ms);  // let the watcher's own arrival be notified first
  const int before = changes.load();
  const std::string name = unique("appearing");
  MidiRef s = a->virtualSource(name);
  ASSERT_NE(s, 0u);
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
  EXPECT_TRUE(find(watcher->sources(), name));
  const int afterAdd = changes.load();
  a->dispose(s);
  EXPECT_TRUE(eventually([&] { return changes.load() > afterAdd; }));
  EXPECT_FALSE(find(watcher->sources(), name));
}

TEST_F(MidiClientTest, OtherJackProgramsAreNamedAfterTheirClient) {
  // jack_midiseq: a plain JACK client with one MIDI output "out" that loops a note.
  const std::string client = unique("seq");
  pid_t pid = 0;
  const char* argv[] = {"jack_midiseq", client.c_str(), "4800", "0", "60", "2400", nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "jack_midiseq", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // Stopped however the test ends: a leftover would hold the test's output open.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  std::optional<MidiEndpoint> seq;
  eventually([&] { return (seq = find(b->sources(), client + " out")).has_value(); });
  if (seq) {
    Inbox& inbox = newInbox();
    MidiRef in = b->inputPort("in", inbox.receiver());
    // The program lists its port before it activates, and JACK connects active clients only.
    ASSERT_TRUE(eventually([&] { return b->connectSource(in, seq->ref); }));
    Words got = inbox.wait(1);
    ASSERT_FALSE(got.empty());
    // Note on or off of middle C, whichever the loop was at.
    EXPECT_EQ(got[0] & 0xFFEFFF00u, 0x20803C00u) << std::hex << got[0];
  }
  ASSERT_TRUE(seq) << "foreign source not listed as \"<client> out\"";
}

// Another program looks at every port the moment the server tells of it. An endpoint of ours
// is there under its own name from that moment (never under another that it takes later: some
// servers show a rename to no one else), and its client already has the mark that has a
// listing take it for ours, not for a port of a device named after our client, which a looker
// would keep under that name.
TEST_F(MidiClientTest, AnEndpointIsSeenUnderItsOwnNameAndAsOursFromItsFirstMoment) {
  struct Seen {
    jack_client_t* jc = nullptr;
    std::string client;
    std::mutex mu;
    std::set<std::string> marked;    // our client's listed ports, its mark there when told of
    std::vector<std::string> other;  // the rest: unmarked, or renamed
    void look(jack_port_id_t id, bool renamed) {
      jack_port_t* p = jack_port_by_id(jc, id);
      if (!p) return;
      const std::string full = jack_port_name(p);
      if (!full.starts_with(client + ":")) return;
      const char* shortName = jack_port_short_name(p);
      if (!renamed && shortName && shortName[0] == '~') return;  // hidden: no listing shows it
      const bool mark = jack_port_by_name(jc, (client + ":" + midi_impl::MARK).c_str()) != nullptr;
      std::lock_guard g(mu);
      if (mark && !renamed)
        marked.insert(full);
      else
        other.push_back(full + (renamed ? " (renamed)" : " (unmarked)"));
    }
  } seen;
  seen.client = a->name();
  seen.jc = jack_client_open(unique("looker").c_str(), JackNoStartServer, nullptr);
  ASSERT_TRUE(seen.jc);
  jack_set_port_registration_callback(
      seen.jc,
      [](jack_port_id_t id, int on, void* arg) {
        if (on) static_cast<Seen*>(arg)->look(id, false);
      },
      &seen);
  jack_set_port_rename_callback(
      seen.jc,
      [](jack_port_id_t id, const char*, const char*, void* arg) {
        static_cast<Seen*>(arg)->look(id, true);
      },
      &seen);
  ASSERT_EQ(jack_activate(seen.jc), 0);

  const std::string out = unique("pads out"), in = unique("pads in");
  ASSERT_NE(a->virtualSource(out), 0u);
  ASSERT_NE(a->virtualDestination(in, [](const UMPEventList&) {}), 0u);
  const std::string prefix = seen.client + ":";
  const auto both = [&] {
    std::lock_guard g(seen.mu);
    return seen.marked.count(prefix + out) && seen.marked.count(prefix + in);
  };
  EXPECT_TRUE(eventually(both, 20s)) << ::testing::PrintToString(seen.marked);
  jack_client_close(seen.jc);
  EXPECT_TRUE(seen.other.empty()) << seen.other.front();
  EXPECT_TRUE(eventually([&] { return find(b->sources(), out) && find(b->destinations(), in); }));
}

// A port whose alias does not reach the looker (some servers keep it within its client): the
// mark of its client still has it listed as ours, by its short name without the " ~2" that
// tells apart a source and a destination of one name; a client without the mark is another
// program's, named after it. Ports with no listing ("~") stay out either way.
TEST_F(MidiClientTest, APortOfAMarkedClientIsOursWithoutItsAlias) {
  struct Plain {
    jack_client_t* jc;
    explicit Plain(const std::string& name)
        : jc(jack_client_open(name.c_str(), JackNoStartServer, nullptr)) {}
    ~Plain() {
      if (jc) jack_client_close(jc);
    }
    bool port(const std::string& name, unsigned long flags) {
      return jack_port_register(jc, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0) != nullptr;
    }
  };
  Plain marked(unique("marked")), plain(unique("plain"));
  ASSERT_TRUE(marked.jc && plain.jc);
  ASSERT_TRUE(marked.port(midi_impl::MARK, JackPortIsInput));
  ASSERT_TRUE(marked.port("Deck Pads", JackPortIsOutput));
  ASSERT_TRUE(marked.port("Deck Pads ~2", JackPortIsInput));
  ASSERT_TRUE(marked.port("Knob ~x", JackPortIsOutput));
  ASSERT_TRUE(marked.port("~listen", JackPortIsInput));
  ASSERT_TRUE(plain.port("Deck Pads", JackPortIsOutput));
  const std::string m = jack_get_client_name(marked.jc), o = jack_get_client_name(plain.jc);
  auto names = [&](const std::vector<MidiEndpoint>& eps) {
    std::multiset<std::string> out;
    for (const auto& e : eps)
      if (MidiRefs::shared().portName(e.ref).starts_with(m + ":") ||
          MidiRefs::shared().portName(e.ref).starts_with(o + ":"))
        out.insert(e.name);
    return out;
  };
  const std::multiset<std::string> sources{"Deck Pads", "Knob ~x", o + " Deck Pads"};
  const std::multiset<std::string> destinations{"Deck Pads"};
  EXPECT_TRUE(eventually([&] {
    return names(b->sources()) == sources && names(b->destinations()) == destinations;
  })) << ::testing::PrintToString(names(b->sources()))
      << ::testing::PrintToString(names(b->destinations()));
}

TEST_F(MidiClientTest, EachConnectionHandsBackItsOwnReferenceValue) {
  const std::string one = unique("knobs one"), two = unique("knobs two");
  MidiRef s1 = a->virtualSource(one), s2 = a->virtualSource(two);
  RefInbox& inbox = newRefInbox();
  MidiRef in = b->inputPort("eq", inbox.receiver());
  ASSERT_TRUE(s1 && s2 && in);
  ASSERT_TRUE(lists(*b, {s1, s2}));
  ASSERT_TRUE(b->connectSource(in, s1, std::string("first")));
  ASSERT_TRUE(b->connectSource(in, s2, std::string("second")));
  // Interleaved in time, yet every list comes from one source only, with its own value.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a->received(s1, listOf(Bytes{0xB0, 1, uint8_t(i)})));
    ASSERT_TRUE(a->received(s2, listOf(Bytes{0xB1, 2, uint8_t(i)})));
  }
  std::map<std::string, Words> expect;
  for (int i = 0; i < 20; ++i) {
    expect["first"].push_back(0x20B00100u | uint32_t(i));
    expect["second"].push_back(0x20B10200u | uint32_t(i));
  }
  auto words = [](const std::map<std::string, Words>& m) {
    size_t n = 0;
    for (auto& [_, w] : m) n += w.size();
    return n;
  };
  std::map<std::string, Words> got;
  ASSERT_TRUE(eventually([&] { return words(got = inbox.byRef(0)) >= 40; }));
  EXPECT_EQ(got, expect);

  // Connecting again only replaces the value; the hidden ports never show as endpoints.
  ASSERT_TRUE(b->connectSource(in, s1, std::string("renamed")));
  ASSERT_TRUE(a->received(s1, listOf(Bytes{0xB0, 1, 99})));
  ASSERT_TRUE(eventually([&] { return inbox.byRef(0).count("renamed") > 0; }));
  EXPECT_EQ(inbox.byRef(0)["renamed"], (Words{0x20B00163}));
  for (const auto& e : b->sources()) EXPECT_NE(e.name.rfind("~", 0), 0u) << e.name;

  // A connection made without a value hands back an empty one.
  Inbox& plain = newInbox();
  RefInbox& bare = newRefInbox();
  MidiRef in2 = b->inputPort("bare", bare.receiver());
  MidiRef in3 = b->inputPort("plain", plain.receiver());
  ASSERT_TRUE(b->connectSource(in2, s2));
  ASSERT_TRUE(b->connectSource(in3, s2));
  ASSERT_TRUE(a->received(s2, listOf(Bytes{0xB1, 3, 3})));
  EXPECT_EQ(bare.wait(1).at(0).first, "-");
  EXPECT_EQ(plain.wait(1), (Words{0x20B10303}));
  expect["second"].push_back(0x20B10303);

  // Disconnected: nothing more from that source, the other goes on; a second disconnect fails.
  ASSERT_TRUE(b->disconnectSource(in, s2));
  EXPECT_FALSE(b->disconnectSource(in, s2));
  ASSERT_TRUE(a->received(s2, listOf(Bytes{0xB1, 2, 50})));
  ASSERT_TRUE(a->received(s1, listOf(Bytes{0xB0, 1, 51})));
  ASSERT_TRUE(eventually([&] { return inbox.byRef(0)["renamed"].size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.byRef(0)["second"], expect["second"]);
}

TEST_F(MidiClientTest, SourceThatComesBackIsConnectedAgain) {
  const std::string name = unique("replugged");
  auto device = MidiClient::create(unique("device"));
  ASSERT_TRUE(device);
  MidiRef src = device->virtualSource(name);
  RefInbox& inbox = newRefInbox();
  MidiRef in = b->inputPort("in", inbox.receiver());
  ASSERT_TRUE(lists(*b, {src}));
  ASSERT_TRUE(b->connectSource(in, src, std::string("dev")));
  ASSERT_TRUE(device->received(src, listOf(Bytes{0xB0, 7, 1})));
  ASSERT_EQ(inbox.wait(1).size(), 1u);

  device->dispose(src);
  ASSERT_TRUE(eventually([&] { return !find(b->sources(), name); }));
  MidiRef again = device->virtualSource(name);
  ASSERT_EQ(again, src);
  // The port is back: once the change has settled the old connection carries data again,
  // with its reference value.
  auto arrived = [&] {
    for (const auto& [tag, words] : inbox.wait(0))
      if (tag == "dev" && std::count(words.begin(), words.end(), 0x20B00702u)) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] {
    device->received(src, listOf(Bytes{0xB0, 7, 2}));
    return arrived();
  }));
}

TEST_F(MidiClientTest, EndpointsCarryTheirJackPortId) {
  const std::string name = unique("twin");
  MidiRef s1 = a->virtualSource(name), s2 = b->virtualSource(name);
  MidiRef d1 = a->virtualDestination(name, MidiClient::Receiver());
  ASSERT_TRUE(s1 && s2 && d1);
  jack_client_t* jc = jack_client_open(unique("peek").c_str(), JackNoStartServer, nullptr);
  ASSERT_TRUE(jc);
  // b's source reaches a's listing a moment later on some servers (PipeWire).
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (const auto& list : {a->sources(), a->destinations()}) n += count(list, name);
    return n >= 3;
  }));
  std::set<uint32_t> ids;
  size_t twins = 0;
  for (const auto& list : {a->sources(), a->destinations()}) {
    for (const auto& e : list) {
      jack_port_t* p = jack_port_by_id(jc, e.uniqueId);
      ASSERT_TRUE(p) << e.name;
      EXPECT_EQ(MidiRefs::shared().portName(e.ref), jack_port_name(p)) << e.name;
      EXPECT_TRUE(ids.insert(e.uniqueId).second) << e.name;
      if (e.name == name) ++twins;
    }
  }
  EXPECT_EQ(twins, 3u);
  jack_client_close(jc);
}

// A client whose cycle does not end holds the server up, as one that went without closing does
// until the server lets it go (a crashed Bridge being restarted): activations time out
// meanwhile. A client made then is made once the server goes on, and carries MIDI.
TEST_F(MidiClientTest, ClientMadeWhileTheServerIsHeldUpComesOnceItGoesOn) {
  struct Hold {
    std::atomic<bool> on{false}, inside{false};
  } hold;
  jack_client_t* jc = jack_client_open(unique("hold").c_str(), JackNoStartServer, nullptr);
  ASSERT_TRUE(jc);
  // Closed however the test ends, before `hold`, which its cycle reads.
  struct Close {
    jack_client_t* jc;
    ~Close() { jack_client_close(jc); }
  } closer{jc};
  jack_set_process_callback(
      jc,
      [](jack_nframes_t, void* arg) -> int {
        auto* h = static_cast<Hold*>(arg);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (h->on.load() && std::chrono::steady_clock::now() < until) {
          h->inside.store(true);
          std::this_thread::sleep_for(1ms);
        }
        return 0;
      },
      &hold);
  ASSERT_EQ(jack_activate(jc), 0);
  hold.on.store(true);
  for (int i = 0; i < 2000 && !hold.inside.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hold.inside.load());
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    hold.on.store(false);
  });
  auto late = MidiClient::create(unique("late"));
  release.join();
  ASSERT_TRUE(late) << "refused while the server was held up";

  const std::string name = unique("late notes");
  MidiRef src = late->virtualSource(name);
  ASSERT_NE(src, 0u);
  Inbox& inbox = newInbox();
  MidiRef in = b->inputPort("listen", inbox.receiver());
  std::optional<MidiEndpoint> seen;
  ASSERT_TRUE(eventually([&] { return (seen = find(b->sources(), name)).has_value(); }))
      << "source not listed by the other client";
  ASSERT_TRUE(b->connectSource(in, seen->ref));
  ASSERT_TRUE(late->received(src, listOf(Bytes{0x90, 0x3C, 0x7F})));
  EXPECT_EQ(inbox.wait(1), ump(Bytes{0x90, 0x3C, 0x7F}));
  late.reset();
}

// The server's going and coming as the process is told of it, in order.
class ServerNews {
 public:
  ServerNews() {
    JackClients::onServer([this](bool present, bool first) {
      std::lock_guard lock(mu_);
      told_.push_back(std::string(present ? "present" : "absent") + (first ? " first" : ""));
    });
  }
  ~ServerNews() { JackClients::onServer({}); }
  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> told_;
};

// A client without a server lists nothing and sends nothing, but keeps what is made of it; one
// that has never met a server says so once, and goes away at once.
TEST(MidiClientNoServer, AClientWithoutAServerWaitsQuietlyAndEndsAtOnce) {
  test::TestJack::NoServer absent;
  ServerNews news;
  auto start = std::chrono::steady_clock::now();
  auto c = MidiClient::create("MAROVEK Core");
  ASSERT_TRUE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(c->online());
  const MidiRef src = c->virtualSource("notes");
  const MidiRef out = c->outputPort("out");
  EXPECT_NE(src, 0u);
  EXPECT_NE(out, 0u);
  EXPECT_NE(c->inputPort("in", [](const UMPEventList&) {}), 0u);
  EXPECT_TRUE(c->sources().empty());
  EXPECT_FALSE(c->received(src, listOf(Bytes{0x90, 0x3C, 0x7F})));
  EXPECT_FALSE(c->send(out, src, listOf(Bytes{0x90, 0x3C, 0x7F})));
  std::this_thread::sleep_for(1500ms);  // a try or two more, said no more
  EXPECT_EQ(news.told(), (std::vector<std::string>{"absent first"}));
  start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The server ended and started again under running clients, as a JACK control panel does when
// the user changes a setting: each comes back with its endpoints under their names and its
// connections, and MIDI flows both ways again without anything made anew; the process hears of
// the going and the coming once each, whichever client saw them.
TEST(MidiClientServer, ClientsComeBackWithTheirPortsAndConnectionsWhenTheServerDoes) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  ServerNews news;
  std::deque<Inbox> inboxes;
  Inbox& heard = inboxes.emplace_back();
  Inbox& back = inboxes.emplace_back();
  std::atomic<int> changes{0};
  auto a = MidiClient::create(unique("restart A"));
  auto b = MidiClient::create(unique("restart B"), [&] { changes++; });
  ASSERT_TRUE(a->online() && b->online());
  const std::string notes = unique("notes"), answers = unique("answers");
  const MidiRef src = a->virtualSource(notes);
  const MidiRef dst = a->virtualDestination(answers, back.receiver());
  const MidiRef in = b->inputPort("listen", heard.receiver());
  const MidiRef out = b->outputPort("talk");
  ASSERT_TRUE(lists(*b, {src, dst}));
  ASSERT_TRUE(b->connectSource(in, src));
  ASSERT_TRUE(a->received(src, listOf(Bytes{0x90, 0x3C, 0x7F})));
  ASSERT_TRUE(b->send(out, dst, listOf(Bytes{0xB0, 0x07, 0x01})));
  ASSERT_EQ(heard.wait(1), ump(Bytes{0x90, 0x3C, 0x7F}));
  ASSERT_EQ(back.wait(1), ump(Bytes{0xB0, 0x07, 0x01}));

  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return !a->online() && !b->online(); }));
  EXPECT_TRUE(b->sources().empty());
  EXPECT_FALSE(a->received(src, listOf(Bytes{0x90, 0x3D, 0x7F})));
  EXPECT_FALSE(b->send(out, dst, listOf(Bytes{0xB0, 0x07, 0x02})));
  // A port made while the server is away comes with the others.
  const MidiRef late = a->virtualSource(unique("late"));
  EXPECT_NE(late, 0u);

  const int before = changes.load();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return a->online() && b->online(); }, 10s));
  ASSERT_TRUE(eventually([&] {
    return find(b->sources(), notes) && find(b->sources(), unique("late")) &&
           find(b->destinations(), answers);
  }));
  EXPECT_EQ(find(b->sources(), notes)->ref, src);
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
  // The old connection carries again: nothing was connected anew.
  ASSERT_TRUE(eventually([&] {
    return a->received(src, listOf(Bytes{0x90, 0x3E, 0x7F})) && heard.now().size() > 1;
  }));
  EXPECT_EQ(heard.now().back(), ump(Bytes{0x90, 0x3E, 0x7F}).back());
  ASSERT_TRUE(b->send(out, dst, listOf(Bytes{0xB0, 0x07, 0x03})));
  EXPECT_EQ(back.wait(2).back(), ump(Bytes{0xB0, 0x07, 0x03}).back());
  EXPECT_EQ(news.told(), (std::vector<std::string>{"absent", "present"}));
  a.reset();
  b.reset();
}

// The server's going is told whole even when the client is closed meanwhile from another
// thread, which has libjack end the thread that tells it: the owner's part and the process's
// news both arrive.
TEST(MidiClientServer, TheServersGoingIsToldWholeWhileItsClientIsClosed) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  ServerNews news;
  std::atomic<bool> telling{false}, told{false};
  JackClients::Hooks hooks;
  hooks.lost = [&] {
    telling = true;
    std::this_thread::sleep_for(300ms);  // a point where a thread may be cancelled
    told = true;
  };
  const JackClients::Client c = JackClients::open(unique("told whole"), std::move(hooks));
  ASSERT_TRUE(c.handle);
  ASSERT_EQ(jack_activate(c.handle), 0);
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return telling.load(); }));
  JackClients::close(c.id);
  EXPECT_TRUE(told.load());
  EXPECT_TRUE(eventually([&] { return news.told() == std::vector<std::string>{"absent"}; }))
      << ::testing::PrintToString(news.told());
}

// A program that connects to a source the moment the server lists it, as a patchbay or Serato
// does that looks at the server's ports again and again.
class EagerReader {
 public:
  explicit EagerReader(std::string shortName) : shortName_(std::move(shortName)) {
    jc_ = jack_client_open(unique("eager").c_str(), JackNoStartServer, nullptr);
    if (!jc_) return;
    in_ = jack_port_register(jc_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!in_ || jack_activate(jc_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~EagerReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (jc_) jack_client_close(jc_);
  }
  bool ok() const { return thread_.joinable(); }
  // The result of each connection tried, in order, up to the first that held.
  std::vector<int> tries() {
    std::lock_guard lock(mu_);
    return tries_;
  }

 private:
  void run() {
    while (!stop_) {
      const char** names = jack_get_ports(jc_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
      std::string found;
      for (size_t i = 0; names && names[i] && found.empty(); ++i) {
        const std::string n = names[i];
        if (n.substr(n.find(':') + 1) == shortName_) found = n;
      }
      if (names) jack_free(names);
      if (!found.empty()) {
        const int rc = jack_connect(jc_, found.c_str(), jack_port_name(in_));
        std::lock_guard lock(mu_);
        tries_.push_back(rc);
        if (rc == 0 || rc == EEXIST) return;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  std::string shortName_;
  jack_client_t* jc_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::mutex mu_;
  std::vector<int> tries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client made before its server starts comes up with it, its endpoints ready for a peer that
// connects the moment they show; one let go while a server that does not answer holds its new
// client's opening goes at once.
// The process's only client, made on a thread that blocks every signal (as the programs' queues
// do) and closed on one that blocks none: libjack, closing the last client, sets the mask of the
// thread that opened the first, and the closing thread would no longer hear SIGTERM.
TEST(MidiClientSignals, ClosingTheLastClientLeavesTheThreadsSignalMask) {
  std::shared_ptr<MidiClient> c;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    c = MidiClient::create(unique("signals"));
  }).join();
  ASSERT_TRUE(c && c->online()) << "no JACK server";
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  c.reset();
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
}

// The steps of one client's adoption, replaced through MidiClient::Impl's seam while this lives:
// its activations refused on demand, or its server ended just before it takes its place.
class AdoptionSeam {
 public:
  explicit AdoptionSeam(const std::string& client) {
    client_ = client;
    MidiClient::Impl::activateStep.store(&activate);
    MidiClient::Impl::runningStep.store(&running);
  }
  ~AdoptionSeam() {
    MidiClient::Impl::activateStep.store(nullptr);
    MidiClient::Impl::runningStep.store(nullptr);
  }
  AdoptionSeam(const AdoptionSeam&) = delete;
  AdoptionSeam& operator=(const AdoptionSeam&) = delete;

  static inline std::atomic<bool> refuse{false};
  static inline std::atomic<int> refusals{0};
  // Ended at the client's next adoption; `ended` once its client has heard of it.
  static inline std::atomic<test::TestJack*> ender{nullptr};
  static inline std::atomic<bool> ended{false};

 private:
  static int activate(jack_client_t* jc) {
    if (jack_get_client_name(jc) == client_ && refuse.load()) {
      refusals.fetch_add(1);
      return -1;
    }
    return jack_activate(jc);
  }
  static void running(MidiClient::Impl& im, const std::atomic<bool>& lost) {
    if (im.requested != client_) return;
    test::TestJack* server = ender.exchange(nullptr);
    if (!server) return;
    if (server->stop()) eventually([&] { return lost.load(); }, 10s);
    ended.store(true);
  }

  static inline std::string client_;
};

TEST(MidiClientServer, AClientMadeBeforeItsServerRunsOnceItStarts) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  ASSERT_TRUE(server.stop());
  ServerNews news;
  Inbox heard;
  auto early = MidiClient::create(unique("early"));
  EXPECT_FALSE(early->online());
  const MidiRef src = early->virtualSource(unique("early notes"));
  ASSERT_TRUE(server.start());
  // A program already on the server connects to the source as soon as it is listed: the port
  // is shown only once it can be connected.
  {
    EagerReader eager(unique("early notes"));
    ASSERT_TRUE(eager.ok());
    ASSERT_TRUE(eventually([&] { return early->online(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !eager.tries().empty(); }));
    EXPECT_EQ(eager.tries(), std::vector<int>{0});
  }  // closed while its server runs: libjack deletes the clients of a server that went away
  auto reader = MidiClient::create(unique("reader"));
  const MidiRef in = reader->inputPort("listen", heard.receiver());
  ASSERT_TRUE(
      eventually([&] { return find(reader->sources(), unique("early notes")).has_value(); }));
  ASSERT_TRUE(reader->connectSource(in, src));
  ASSERT_TRUE(early->received(src, listOf(Bytes{0x90, 0x40, 0x7F})));
  EXPECT_EQ(heard.wait(1), ump(Bytes{0x90, 0x40, 0x7F}));
  EXPECT_EQ(news.told(), (std::vector<std::string>{"absent first", "present first"}));
  reader.reset();

  // Away again, then back but stopped: the client's next opening waits on it; letting the
  // client go does not. (Its activation is held off until the server is stopped: a server
  // back and answering would otherwise have it back at once.)
  AdoptionSeam seam(early->name());
  AdoptionSeam::refusals.store(0);
  AdoptionSeam::refuse.store(true);
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return !early->online(); }));
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return AdoptionSeam::refusals.load() > 0; }, 20s));
  ASSERT_TRUE(server.pause());
  AdoptionSeam::refuse.store(false);
  std::this_thread::sleep_for(1500ms);  // its next try is under way, held by the server
  EXPECT_FALSE(early->online());
  const auto t0 = std::chrono::steady_clock::now();
  early.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  server.resume();
}

// One client alone in the process, as the Bridge's: its source is connected to its own input
// port. Nothing else here opens a JACK client, so nothing else lets it go when the server goes.
struct LoneClient {
  explicit LoneClient(const std::string& name)
      : name(name), client(MidiClient::create(name)), src(client->virtualSource("notes")) {
    in = client->inputPort("listen", inbox.receiver());
    connected = client->connectSource(in, src);
  }
  // Back on the server: its ports are there, and a note played into its source reaches its input
  // port through the connection made again.
  ::testing::AssertionResult back(test::TestJack& server, std::chrono::milliseconds limit) {
    std::optional<std::set<std::string>> ports;
    if (!eventually(
            [&] {
              ports = server.ports();
              return client->online() && ports && ports->count(name + ":notes");
            },
            limit))
      return ::testing::AssertionFailure()
             << "its ports are not on the server: " << ::testing::PrintToString(ports);
    const Words note = ump(Bytes{0x90, ++pitch, 0x7F});
    const bool heard = eventually(
        [&] {
          client->received(src, listOf(Bytes{0x90, pitch, 0x7F}));
          const Words got = inbox.now();
          return std::search(got.begin(), got.end(), note.begin(), note.end()) != got.end();
        },
        limit);
    if (!heard) return ::testing::AssertionFailure() << "a note played did not arrive";
    return ::testing::AssertionSuccess();
  }

  const std::string name;
  Inbox inbox;  // receivers may run until the client is gone
  std::shared_ptr<MidiClient> client;
  MidiRef src = 0, in = 0;
  bool connected = false;
  uint8_t pitch = 0x3C;
};

// The server goes again just as the client that came back to it is about to take its place:
// the loss stands, and the client comes back with its ports and connection once the server
// does, though nothing else in the process saw the loss.
TEST(MidiClientServer, AClientWhoseServerGoesAsItComesBackComesBackWithIt) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  LoneClient lone(unique("lone"));
  ASSERT_TRUE(lone.connected);
  ASSERT_TRUE(lone.back(server, 5s));
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return !lone.client->online(); }));

  AdoptionSeam seam(lone.name);
  AdoptionSeam::ender.store(&server);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return AdoptionSeam::ended.load(); }, 20s))
      << "the client did not come back to the server";
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(lone.back(server, 20s)) << test::TestJack::said();
}

// While the server refuses a returning client's activation, it goes away and another client of
// the process is opened, which first has the returning client let go: that opening does not
// wait out the patience of the activation, and the client comes back once the server, back
// again, runs it.
TEST(MidiClientServer, AnOpeningDoesNotWaitForAnActivationAskedOfAGoneServer) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  ServerNews news;
  LoneClient lone(unique("refused"));
  ASSERT_TRUE(lone.connected);
  ASSERT_TRUE(lone.back(server, 5s));
  AdoptionSeam seam(lone.name);
  AdoptionSeam::refuse.store(true);
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return !lone.client->online(); }));
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return AdoptionSeam::refusals.load() > 0; }, 20s));
  ASSERT_TRUE(server.stop());
  // The refused client hears of it: the next opening in the process lets it go first.
  ASSERT_TRUE(eventually([&] {
    return news.told() == std::vector<std::string>{"absent", "present", "absent"};
  })) << ::testing::PrintToString(news.told());

  const auto t0 = std::chrono::steady_clock::now();
  auto other = MidiClient::create(unique("other"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(other->online());

  const int refused = AdoptionSeam::refusals.load();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return AdoptionSeam::refusals.load() > refused; }, 20s));
  AdoptionSeam::refuse.store(false);
  EXPECT_TRUE(lone.back(server, 20s)) << test::TestJack::said();
}

// While the server refuses a returning client's activation, it goes away, and nothing else in
// the process opens a client: the client stops asking as soon as it hears of the loss, instead
// of asking the gone server for the rest of its patience.
TEST(MidiClientServer, ALoneClientStopsAskingAGoneServerToRunIt) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  LoneClient lone(unique("refused alone"));
  ASSERT_TRUE(lone.connected);
  ASSERT_TRUE(lone.back(server, 5s));
  AdoptionSeam seam(lone.name);
  AdoptionSeam::refusals.store(0);
  AdoptionSeam::refuse.store(true);
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(eventually([&] { return !lone.client->online(); }));
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return AdoptionSeam::refusals.load() > 0; }, 20s));
  ASSERT_TRUE(server.stop());
  // The loss is heard at once where the server tells of it, else once the client, which has run
  // no cycle, has stood still a while (the watch's bound); from then on no more asking (one
  // may be under way).
  std::this_thread::sleep_for(test::TestJack::pipewire() ? JackClients::STALL + 1s : 500ms);
  const int atLoss = AdoptionSeam::refusals.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(AdoptionSeam::refusals.load(), atLoss + 1);

  AdoptionSeam::refuse.store(false);
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(lone.back(server, 20s)) << test::TestJack::said();
}

// A server that goes without a word to its clients (PipeWire's JACK library calls no shutdown
// callback): the client's stopped cycles give it away, and it comes back with its ports and
// connection once the server does. A server that stands still but is there (stopped for a
// while, as a debugger or an overloaded machine stops it) is not taken for gone.
TEST(MidiClientServer, AServerThatGoesUntoldIsFoundOutAndOneStoppedIsNot) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  ServerNews news;
  struct Untold {
    Untold() {
      JackClients::ignoreShutdown.store([] { return true; });
    }
    ~Untold() { JackClients::ignoreShutdown.store(nullptr); }
  } untold;
  LoneClient lone(unique("untold"));
  ASSERT_TRUE(lone.connected);
  ASSERT_TRUE(lone.back(server, 5s));

  ASSERT_TRUE(server.pause());
  std::this_thread::sleep_for(JackClients::STALL * 3);
  server.resume();
  EXPECT_TRUE(lone.back(server, 5s));
  EXPECT_TRUE(lone.client->online());
  EXPECT_TRUE(news.told().empty()) << ::testing::PrintToString(news.told());

  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(eventually([&] { return !lone.client->online(); }, JackClients::STALL * 4));
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(lone.back(server, 20s)) << test::TestJack::said();
  EXPECT_EQ(news.told(), (std::vector<std::string>{"absent", "present"}));
}

// A client lost with its server is closed only once libjack's threads of it are done with the
// server's last words, whichever way the closing comes: its owner closing it, or the next opening
// in the process letting it go.
TEST(JackClientsLoss, ALostClientIsClosedOnlyAfterAGrace) {
  test::TestJack server;
  ASSERT_TRUE(server.known()) << "the test's JACK server was not found";
  static std::mutex mu;
  static std::vector<std::chrono::milliseconds> closings;
  JackClients::closingLost.store([](std::chrono::milliseconds since) {
    std::lock_guard g(mu);
    closings.push_back(since);
  });
  struct Reset {
    ~Reset() { JackClients::closingLost.store(nullptr); }
  } reset;
  for (const bool byOwner : {true, false}) {
    SCOPED_TRACE(byOwner ? "closed by its owner" : "let go by the next opening");
    {
      std::lock_guard g(mu);
      closings.clear();
    }
    std::atomic<bool> lost{false};
    JackClients::Hooks hooks;
    hooks.lost = [&] { lost = true; };
    const JackClients::Client c = JackClients::open(unique("graced"), std::move(hooks));
    ASSERT_TRUE(c.handle);
    ASSERT_EQ(jack_activate(c.handle), 0);
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(eventually([&] { return lost.load(); }));
    if (byOwner) {
      JackClients::close(c.id);
    } else {
      const JackClients::Client next = JackClients::open(unique("next"));
      EXPECT_FALSE(next.handle);
      JackClients::close(c.id);  // let go already: nothing more
    }
    std::lock_guard g(mu);
    ASSERT_EQ(closings.size(), 1u);
    EXPECT_GE(closings[0], JackClients::LOSS_GRACE);
    ASSERT_TRUE(server.start());
  }
}

}  // namespace
}  // namespace marovek

// A library of 200,000 tracks reaches phones on slow Wi-Fi through the built core and Link: a
// phone that reads slowly but steadily gets every row, one that stops reading is closed by the
// Link for making no progress (the reason in the log), and one whose connection broke with the
// library open gets its first rows at once when it comes back. Two phones take a list of
// 100,000 tracks each at its own pace: one that stops reading, or reads only a little now and
// then, holds back only itself. A phone on the USB cable takes the list at the cable's own pace,
// whatever a Wi-Fi phone on the same list does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "tests/link/BigLibrary.h"
#include "tests/tools/core/usb/FakePhone.h"
#include "tools/core/phone/PacedLanes.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::LinkPhone;

constexpr long TRACKS = 200000;

class BigList : public ::testing::Test, public BigLibrary {
 protected:
  void SetUp() override { start(BIG_MASTER_HOME); }
  void TearDown() override {
    if (core.pid > 0) {
      ::kill(core.pid, SIGTERM);
      core.wait(10s);
    }
  }
  // Reads at the given pace until the list is whole, saying every 3 s that the library is
  // still shown; the rows the phone has.
  Rows readList(LinkPhone& p, size_t bytesPerSecond, std::chrono::milliseconds limit) {
    Rows rows;
    auto refresh = Clock::now() + 3s;
    p.readPaced(bytesPerSecond, 64 << 10, limit, [&](const std::string& body) {
      if (Clock::now() >= refresh) {
        openLibrary(p);
        refresh = Clock::now() + 3s;
      }
      auto u = libraryUpdate(body);
      return !(u && rows.take(*u) && rows.sorted);
    });
    return rows;
  }
  // Waits for the core to open the whole list, the phone saying every 3 s that its library is
  // still shown, as it does while the screen is up.
  bool listOpens(LinkPhone& p) {
    for (int i = 0; i < 20; ++i) {
      if (core.waitFor("LIBRARY: открыт список all «All»", 3s)) return true;
      openLibrary(p);
    }
    return false;
  }
  // Milliseconds from opening the library until the first rows of the whole list arrive.
  double firstRows(LinkPhone& p) {
    const auto t0 = Clock::now();
    if (!openLibrary(p)) return -1;
    Rows rows;
    bool got = false;
    p.readPaced(1 << 30, 64 << 10, 30s, [&](const std::string& body) {
      auto u = libraryUpdate(body);
      if (u) rows.take(*u);
      got = rows.expected == TRACKS && rows.got > 0;
      return !got;
    });
    return got ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
  }
};

TEST_F(BigList, APhoneReadingSlowlyGetsEveryRow) {
  auto p = phone(64 << 10);
  ASSERT_TRUE(p) << core.output();
  ASSERT_TRUE(openLibrary(*p));
  const auto t0 = Clock::now();
  Rows rows = readList(*p, 1000000, 150s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::cout << rows.got << " rows (" << rows.distinct << " distinct) in " << secs << " s"
            << std::endl;
  EXPECT_FALSE(p->ended()) << "the phone was dropped";
  EXPECT_EQ(rows.expected, TRACKS) << core.output().substr(0, 4000);
  EXPECT_EQ(rows.got, TRACKS);
  EXPECT_EQ(rows.distinct, TRACKS);
  EXPECT_TRUE(rows.sorted) << "the list's sort comes after its rows";
  EXPECT_EQ(core.output().find("не забирает данные"), std::string::npos);
}

TEST_F(BigList, APhoneThatStopsReadingIsClosedWithTheReason) {
  auto p = phone(64 << 10);
  ASSERT_TRUE(p) << core.output();
  ASSERT_TRUE(openLibrary(*p));
  // The list starts to flow (the phone says every 3 s that its library is still shown, as it
  // does while the screen is up: a sanitised core on a loaded machine can take longer than the
  // library's expiry to read 200,000 rows); then the phone reads nothing more.
  ASSERT_TRUE(listOpens(*p)) << core.output();
  const auto t0 = Clock::now();
  // The Link's own clock says when 10 s without progress have passed; the wait only tells a
  // phone that is never closed from one closed late by a loaded machine.
  ASSERT_TRUE(core.waitFor("Wi-Fi: «Phone» не забирает данные 10 с — отключаю", 90s))
      << core.output();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::cout << "closed " << secs << " s after the list opened" << std::endl;
  EXPECT_TRUE(core.waitFor("телефон отключился от Wi-Fi", 5s));
  // Closed for taking nothing, not for what was queued for it; the phone sees its end.
  EXPECT_EQ(core.output().find("в очереди больше"), std::string::npos);
  EXPECT_TRUE(p->closedWithin(30s));
}

TEST_F(BigList, ABrokenPhoneGetsItsFirstRowsAtOnceWhenItComesBack) {
  // Broken by a reset the Link sees, and broken silently (the Link learns it only when the
  // phone is admitted again): either way the list comes again at once.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "reset");
    auto p = phone(64 << 10);
    ASSERT_TRUE(p) << core.output();
    ASSERT_TRUE(openLibrary(*p));
    ASSERT_TRUE(listOpens(*p)) << core.output();
    // Part of the list arrives, then the connection breaks.
    long got = 0;
    auto refresh = Clock::now() + 3s;
    p->readPaced(1000000, 64 << 10, 90s, [&](const std::string& body) {
      if (Clock::now() >= refresh) {
        openLibrary(*p);
        refresh = Clock::now() + 3s;
      }
      auto u = libraryUpdate(body);
      if (u && jsStr((*u)["k"]) == "tracks") got += static_cast<long>((*u)["tr"]->array()->size());
      return got < 20000;
    });
    ASSERT_GE(got, 20000) << core.output().substr(0, 4000);
    if (!silent) {
      linger l{1, 0};
      ::setsockopt(p->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      p->close();
    }
    auto again = phone();
    ASSERT_TRUE(again);
    const double ms = firstRows(*again);
    std::cout << (silent ? "silent" : "reset") << " break: first rows " << ms << " ms after opening"
              << std::endl;
    // The goal is a second (the bench measures it); the bound leaves room for the sanitisers
    // re-reading 200,000 rows on a loaded machine, and is still half the 15 s of waiting for the
    // library's expiry that it tells apart.
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 7500);
  }
}

// Two phones on one Link, a list of 100,000 tracks open.
class TwoPhones : public BigList {
 protected:
  static constexpr long ROWS = 100000;
  // What a phone has read of the list's rows: the rows of every "tracks" update so far, the
  // bytes of their frames and the largest of those.
  struct Got {
    long rows = 0;
    size_t bytes = 0;
    size_t largest = 0;
  };
  void SetUp() override { start(ROWS_MASTER_HOME); }
  // Reads the whole list as fast as the phone can, saying every 3 s that the library is still
  // shown and calling `each` for every frame with what it has got so far; the seconds from the
  // list's last header (the list goes again when the second phone opens its library) to its
  // end.
  double readWhole(
      LinkPhone& p, Rows& rows, const std::function<void(const Got&)>& each = [](const Got&) {}) {
    auto refresh = Clock::now() + 3s;
    std::optional<Clock::time_point> header;
    Got got;
    p.readPaced(1 << 30, 64 << 10, 120s, [&](const std::string& body) {
      if (Clock::now() >= refresh) {
        openLibrary(p);
        refresh = Clock::now() + 3s;
      }
      each(got);
      auto u = libraryUpdate(body);
      if (!u) return true;
      if (jsStr((*u)["k"]) == "crate") header = Clock::now();
      if (jsStr((*u)["k"]) == "tracks") {
        got.rows += static_cast<long>((*u)["tr"]->array()->size());
        got.bytes += 4 + body.size();
        got.largest = std::max(got.largest, 4 + body.size());
      }
      return !(rows.take(*u) && rows.sorted);
    });
    return header ? std::chrono::duration<double>(Clock::now() - *header).count() : -1;
  }
  // Reads 64 KiB every 3 s (never closed for stalling) until `stop`, saying every 3 s that the
  // library is shown; `read` has the bytes of all it read so far. False when the phone was
  // closed.
  static bool readLittleByLittle(LinkPhone& p, const std::atomic<bool>& stop,
                                 std::atomic<size_t>& read, std::chrono::seconds limit) {
    auto refresh = Clock::now() + 3s;
    return p.readPaced((64 << 10) / 3, 64 << 10, limit, [&](const std::string& body) {
      if (Clock::now() >= refresh) {
        openLibrary(p);
        refresh = Clock::now() + 3s;
      }
      read += 4 + body.size();
      return !stop;
    });
  }
  static void expectWhole(const Rows& rows) {
    EXPECT_EQ(rows.expected, ROWS);
    EXPECT_EQ(rows.got, ROWS);
    EXPECT_EQ(rows.distinct, ROWS);
    EXPECT_TRUE(rows.sorted) << "the list's sort comes after its rows";
  }
  // The most of the list's stream a phone that has read `read` bytes can have taken as the
  // Link counts it: those, what its kernel holds unread, and what the Link's end of its
  // connection holds. Were every phone held to the pace of the slowest, the others would get
  // at most the window of the stream beyond that (and the message that crosses it).
  size_t heldToItsPace(const LinkPhone& p, size_t read, size_t message) const {
    int kept = 0;
    socklen_t n = sizeof kept;
    ::getsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &kept, &n);
    return read + static_cast<size_t>(kept) + sendBufferMax + PacedLanes::WINDOW + message;
  }
  // What a phone reading the list got while a phone that stopped reading was still connected,
  // until the Link closes that one (10 s after it took its last), fed what the reader has got
  // so far after every frame; `gone`: the log says it was closed.
  struct WhileStopped {
    bool gone = false;
    Got got;
    std::vector<double> gaps;  // seconds between the reader's rows, once they began
    double lastGap = 0;        // seconds from its last rows to the close
    std::optional<Clock::time_point> lastRows;

    void see(const Got& now, bool closed) {
      if (gone) return;
      const auto t = Clock::now();
      gone = closed;
      if (gone) {
        if (lastRows) lastGap = std::chrono::duration<double>(t - *lastRows).count();
        return;
      }
      if (now.rows == got.rows) return;
      if (lastRows) gaps.push_back(std::chrono::duration<double>(t - *lastRows).count());
      got = now;
      lastRows = t;
    }
    double longestBefore() const {
      return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    }
    // Held to the stopped phone's pace, the reader gets at most `bound` (heldToItsPace) and then
    // nothing until that phone is closed. A reader too slow to take more before the close (a
    // loaded machine's cable, say) tells by its gaps: held back, its last one runs from reaching
    // the bound to the close, seconds, and is far longer than any it had at its own pace
    // before; not held, it is one like those, wherever the close falls (a stall of the machine
    // that spans the close stands out less than threefold). One that got no rows was held too.
    ::testing::AssertionResult notHeld(size_t bound) const {
      if (got.bytes > bound) return ::testing::AssertionSuccess();
      if (got.rows > 0 && (lastGap < HELD_GAP || lastGap < HELD_RATIO * longestBefore()))
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << got.bytes << " bytes while the stopped phone was connected, held to its pace at "
             << "most " << bound << "; rows " << lastGap
             << " s before its close after gaps of at most " << longestBefore() << " s";
    }
    static constexpr double HELD_GAP = 2;
    static constexpr double HELD_RATIO = 3;
  };
};

TEST_F(TwoPhones, APhoneThatStopsReadingHoldsBackOnlyItself) {
  auto stopped = phone(64 << 10, DEVICE_2, "Phone 2");
  auto reader = phone(64 << 10);
  ASSERT_TRUE(stopped && reader) << core.output();
  // Both show their library; the first then reads nothing more.
  ASSERT_TRUE(openLibrary(*stopped));
  ASSERT_TRUE(openLibrary(*reader));
  const std::string closed = "Wi-Fi: «Phone 2» не забирает данные 10 с — отключаю";
  // What the reader got while the stopped phone was still connected (the log looked at on
  // every frame until the Link closes that one, 10 s after it stopped taking anything).
  Rows rows;
  Got last;
  WhileStopped there;
  const double secs = readWhole(*reader, rows, [&](const Got& got) {
    if (!there.gone) there.see(got, core.output().find(closed) != std::string::npos);
    last = got;
  });
  const size_t bound = heldToItsPace(*stopped, 0, last.largest);
  std::cout << "the reader took the list in " << secs << " s with the other phone stopped; "
            << there.got.rows << " rows, " << there.got.bytes
            << " bytes while that one was connected (gaps of at most " << there.longestBefore()
            << " s, then " << there.lastGap << " s to its close); held to its pace at most "
            << bound << " bytes" << std::endl;
  EXPECT_FALSE(reader->ended()) << "the reading phone was dropped";
  expectWhole(rows);
  EXPECT_TRUE(there.notHeld(bound)) << core.output().substr(0, 4000);
  // The stopped phone is still closed for taking nothing, and the reader stays.
  EXPECT_TRUE(core.waitFor(closed, 90s));
  EXPECT_FALSE(reader->ended());
}

// A phone that keeps taking a little (64 KiB every 3 s: never closed for stalling) and one that
// reads at full speed: the reader gets the whole list while the other is still connected and
// still far behind, however long either takes.
TEST_F(TwoPhones, APhoneThatReadsLittleByLittleHoldsBackOnlyItself) {
  auto slow = phone(64 << 10, DEVICE_2, "Phone 2");
  auto reader = phone(64 << 10);
  ASSERT_TRUE(slow && reader) << core.output();
  ASSERT_TRUE(openLibrary(*slow));
  // The slow phone reads until told to stop, saying every 3 s that its library is shown; the
  // bytes of all it read so far.
  std::atomic<bool> stop{false};
  std::atomic<size_t> trickled{0};
  bool stayed = false;
  std::thread trickle([&] { stayed = readLittleByLittle(*slow, stop, trickled, 300s); });
  Rows rows;
  Got last;
  double secs = -1;
  if (openLibrary(*reader)) secs = readWhole(*reader, rows, [&](const Got& got) { last = got; });
  // The moment the reader has the list (or gave up).
  const std::string log = core.output();
  const size_t behind = trickled;
  const size_t bound = heldToItsPace(*slow, behind, last.largest);
  stop = true;
  trickle.join();
  std::cout << "the reader took the list in " << secs << " s, " << last.bytes
            << " bytes of rows; the slow phone had read " << behind
            << " bytes; held to its pace the reader would get at most " << bound << std::endl;
  EXPECT_FALSE(reader->ended()) << "the reading phone was dropped";
  expectWhole(rows);
  // The slow phone was there all along, neither closed nor on its way out.
  EXPECT_TRUE(stayed) << "the slow phone was closed";
  EXPECT_FALSE(slow->ended());
  EXPECT_EQ(log.find("не забирает данные"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("в очереди больше"), std::string::npos);
  EXPECT_EQ(log.find("телефон отключился от Wi-Fi"), std::string::npos);
  // And the reader was not held to its pace: it got more than that pace lets through.
  EXPECT_GT(last.bytes, bound);
}

// The figure to compare with: both phones read.
TEST_F(TwoPhones, TwoPhonesReadingBothTakeTheWholeList) {
  auto a = phone(64 << 10);
  auto b = phone(64 << 10, DEVICE_2, "Phone 2");
  ASSERT_TRUE(a && b) << core.output();
  ASSERT_TRUE(openLibrary(*a));
  ASSERT_TRUE(openLibrary(*b));
  Rows ra, rb;
  double sb = -1;
  std::thread other([&] { sb = readWhole(*b, rb); });
  const double sa = readWhole(*a, ra);
  other.join();
  std::cout << "both reading: the lists took " << sa << " s and " << sb << " s" << std::endl;
  expectWhole(ra);
  expectWhole(rb);
  EXPECT_EQ(core.output().find("не забирает данные"), std::string::npos);
}

// A phone on the USB cable (a JACK MIDI peer, the test's own JACK server) and a Wi-Fi phone on
// one list of 100,000 tracks.
class CableAndWifi : public TwoPhones {
 protected:
  void SetUp() override {
    cable = std::make_unique<FakePhone>("iPhone");
    ASSERT_TRUE(cable->midi) << "no JACK server";
    start(ROWS_MASTER_HOME, 256 << 10, {{"PHONE_PORT", "iPhone"}});
    ASSERT_TRUE(core.waitFor("телефон подключён (порт «iPhone»)", 60s)) << core.output();
  }
  void TearDown() override {
    BigList::TearDown();
    cable.reset();
  }
  // The cable phone shows its library screen (and says so again, as it does every few seconds).
  bool openOnCable() { return cable->play(framed({0x7D, 'K', 'Q', 0x25, 0x01})); }
  // Reads what comes down the cable until the list is whole (or `limit`), saying every 3 s that
  // the library is still shown and calling `each` with what it has got so far.
  void readCable(Rows& rows, std::chrono::seconds limit,
                 const std::function<void(const Got&)>& each) {
    const auto end = Clock::now() + limit;
    auto refresh = Clock::now() + 3s;
    Got got;
    while (Clock::now() < end && !(rows.expected > 0 && rows.got >= rows.expected && rows.sorted)) {
      if (Clock::now() >= refresh) {
        openOnCable();
        refresh = Clock::now() + 3s;
      }
      for (const Bytes& f : cable->take(200ms)) {
        // F0, the phone message, F7.
        if (f.size() < 2) continue;
        auto u = libraryUpdate(std::string(f.begin() + 1, f.end() - 1));
        if (!u) continue;
        if (jsStr((*u)["k"]) == "tracks") {
          got.rows += static_cast<long>((*u)["tr"]->array()->size());
          got.bytes += f.size();
          got.largest = std::max(got.largest, f.size());
        }
        rows.take(*u);
      }
      each(got);
    }
  }

  std::unique_ptr<FakePhone> cable;
};

// The Wi-Fi phone stops reading: it holds back only itself, and the cable goes on. While the
// Wi-Fi phone is still connected (until the Link closes it for taking nothing for 10 s), the
// cable gets more than the stopped phone's pace would let through, or (slower than that on a
// loaded machine) its rows do not stop until the close; and it gets the whole list.
TEST_F(CableAndWifi, AStoppedWifiPhoneHoldsBackNotTheCable) {
  auto stopped = phone(64 << 10, DEVICE_2, "Phone 2");
  ASSERT_TRUE(stopped) << core.output();
  ASSERT_TRUE(openLibrary(*stopped));
  ASSERT_TRUE(openOnCable());
  const std::string closed = "Wi-Fi: «Phone 2» не забирает данные 10 с — отключаю";
  Rows rows;
  Got last;
  WhileStopped there;
  readCable(rows, 240s, [&](const Got& got) {
    if (!there.gone) there.see(got, core.output().find(closed) != std::string::npos);
    last = got;
  });
  const size_t bound = heldToItsPace(*stopped, 0, last.largest);
  std::cout << "the cable took " << last.rows << " rows, " << there.got.rows << " rows ("
            << there.got.bytes << " bytes, gaps of at most " << there.longestBefore()
            << " s, then " << there.lastGap << " s to its close) while the stopped phone was "
            << "connected; held to its pace at most " << bound << " bytes" << std::endl;
  expectWhole(rows);
  EXPECT_TRUE(there.notHeld(bound)) << core.output().substr(0, 4000);
  EXPECT_EQ(cable->midi->dropped(), 0u) << "the cable's path lost messages";
}

// The Wi-Fi phone takes a little every 3 s (64 KiB: never closed for stalling): the cable gets
// the whole list while that phone is still connected and far behind.
TEST_F(CableAndWifi, AWifiPhoneReadingLittleByLittleDoesNotSetTheCablesPace) {
  auto slow = phone(64 << 10, DEVICE_2, "Phone 2");
  ASSERT_TRUE(slow) << core.output();
  ASSERT_TRUE(openLibrary(*slow));
  std::atomic<bool> stop{false};
  std::atomic<size_t> trickled{0};
  bool stayed = false;
  std::thread trickle([&] { stayed = readLittleByLittle(*slow, stop, trickled, 400s); });
  Rows rows;
  Got last;
  const auto t0 = Clock::now();
  if (openOnCable()) readCable(rows, 240s, [&](const Got& got) { last = got; });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string log = core.output();
  const size_t behind = trickled;
  stop = true;
  trickle.join();
  std::cout << "the cable took " << last.rows << " rows (" << last.bytes << " bytes) in " << secs
            << " s; the slow phone had read " << behind << " bytes" << std::endl;
  expectWhole(rows);
  // Held to the slow phone's pace, the cable would have the list only about when that phone had.
  EXPECT_LT(2 * behind, last.bytes) << "the cable went at the slow phone's pace";
  EXPECT_TRUE(stayed) << "the slow phone was closed";
  EXPECT_FALSE(slow->ended());
  EXPECT_EQ(log.find("не забирает данные"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("телефон отключился от Wi-Fi"), std::string::npos);
  EXPECT_EQ(cable->midi->dropped(), 0u) << "the cable's path lost messages";
}

}  // namespace
}  // namespace marovek::test

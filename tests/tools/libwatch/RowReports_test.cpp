// Row reads in virtual time: when the crate row is read, and the track number's two paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "platform/VirtualClock.h"
#include "tests/tools/libwatch/FrameMaker.h"
#include "tests/tools/libwatch/Harness.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;
using test::FrameMaker;
using test::Harness;

// Rows recognised in every 20-px row of the crate panel, named by their frame row.
std::vector<RowRecord> fakeRows(const std::string&, const Frame& f) {
  std::vector<RowRecord> out;
  for (int y = 10; y < f.h; y += 20) out.push_back({"Row " + std::to_string(y / 20), 25, y, 0});
  return out;
}

struct Timed {
  VirtualClock clock;
  Harness t;
  FrameMaker fm;
  double t0 = 0;
  std::vector<std::pair<double, std::string>> crates;  // (seconds, "c") of each crate row sent

  Timed() {
    t.w->rowsReader = fakeRows;
    t0 = watchSeconds();
    // Stamped when sent, in virtual time.
    t.st.out = [this](const std::string& j) {
      auto v = JS::parse(j);
      if (!v || !(*v)["c"]) return;
      std::lock_guard<std::mutex> hold(t.m);
      crates.emplace_back(watchSeconds() - t0, jsStr((*v)["c"]));
    };
  }
  void step(std::chrono::nanoseconds d) {
    t.take();  // reads due now run before time moves on
    clock.advance(d);
    t.take();
  }
};

TEST(CrateRead, TheFirstDueChangeIsReadAfter200ms) {
  Timed v;
  v.t.w->handle(v.fm.frame(5, 2));
  v.step(199ms);
  EXPECT_TRUE(v.crates.empty());
  v.step(1ms);
  ASSERT_EQ(v.crates.size(), 1u);
  EXPECT_EQ(v.crates[0].second, "Row 5");
}

TEST(CrateRead, AQuickerSecondChangeSupersedesTheFirst) {
  Timed v;
  v.t.w->handle(v.fm.frame(5, 2));
  v.step(100ms);
  v.t.w->handle(v.fm.frame(6, 2));
  v.step(1s);
  ASSERT_EQ(v.crates.size(), 1u);
  EXPECT_NEAR(v.crates[0].first, 0.3, 1e-6);
  EXPECT_EQ(v.crates[0].second, "Row 6");
}

TEST(CrateRead, UncertainMovesEvery130msForceAReadOnceMoreThan600msPassed) {
  Timed v;
  for (int i = 0; i <= 16; ++i) {  // 0 … 2.08 s
    v.fm.seed = 100 + i;            // unrelated content each time: the move stays unknown
    v.t.w->handle(v.fm.frame(3 + i % 5, 2));
    v.step(130ms);
  }
  v.step(1s);
  std::vector<double> at;
  for (auto& c : v.crates) at.push_back(std::round(c.first * 100) / 100);
  EXPECT_EQ(at, (std::vector<double>{0.65, 1.3, 1.95, 2.28}));
}

TEST(CrateRead, KnownMovesAreReadAboutOnceASecond) {
  Timed v;
  v.t.w->handle(v.fm.frame(5, 2));
  v.step(500ms);  // read at 0.2 s
  ASSERT_EQ(v.crates.size(), 1u);
  v.t.w->handle(v.fm.frame(6, 2));  // a confident move 0.3 s after that read
  v.step(699ms);
  EXPECT_EQ(v.crates.size(), 1u);
  v.step(1ms);
  ASSERT_EQ(v.crates.size(), 2u);
  EXPECT_NEAR(v.crates[1].first, 1.2, 1e-6);
}

TEST(CrateRead, ARowFartherThan13PixelsFallsBackToTheCrop) {
  Timed v;
  v.t.w->rowsReader = [](const std::string&, const Frame&) {
    return std::vector<RowRecord>{{"Far", 25, 109 + 14, 0}};
  };
  v.t.w->vision = [](const Crop&) { return std::string("Crop text"); };
  v.t.w->handle(v.fm.frame(5, 2));
  v.step(1s);
  ASSERT_EQ(v.crates.size(), 1u);
  EXPECT_EQ(v.crates[0].second, "Crop text");
}

// Reads under way when the window closes (the crate row and the track number, each held inside
// the recogniser) finish after the closed report: neither is sent after it, nor a read queued
// before the close that runs later.
TEST(WindowClosed, ReadsBegunBeforeTheCloseAreNotSentAfterIt) {
  Timed v;
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> reads{0};
  v.t.w->rowsReader = [&](const std::string& area, const Frame& f) {
    if (reads.fetch_add(1) == 0) {
      entered.set_value();
      go.wait();
    }
    return fakeRows(area, f);
  };
  std::atomic<int> numbers{0};  // the second read of the cell disagrees with the templates
  v.t.w->numberReader = [&](const Crop&) { return std::string(numbers++ ? "13" : "12"); };
  std::vector<std::string> all;
  v.t.st.out = [&](const std::string& j) {
    std::lock_guard<std::mutex> hold(v.t.m);
    all.push_back(j);
  };
  v.t.w->handle(v.fm.frame(5, 2));
  v.t.take();  // the track number is read and learned; the crate read waits its 200 ms
  v.t.w->handle(v.fm.frame(5, 3));  // a new band read by the templates: its check is queued
  // The clock's advance waits for the work it made due, the crate read among it: it runs aside.
  auto advanced = std::async(std::launch::async, [&] { v.clock.advance(200ms); });
  entered.get_future().wait();  // the crate read is inside the recogniser
  v.t.w->windowClosed();
  release.set_value();
  advanced.wait();
  v.step(1s);
  std::lock_guard<std::mutex> hold(v.t.m);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), R"({"c":"","t":""})");
  EXPECT_EQ(std::count(all.begin(), all.end(), R"({"c":"","t":""})"), 1);
}

// The navigator waits on a rows answer for a short while: a rows question asked while
// highlight reads wait on the recognition queue is answered first, and the reads follow.
TEST(RowsQuestion, IsAnsweredAheadOfQueuedHighlightReads) {
  Harness t;
  FrameMaker fm;
  std::vector<std::string> order;
  t.st.out = [&](const std::string& j) {
    std::lock_guard<std::mutex> hold(t.m);
    order.push_back(j.substr(0, 6));
  };
  t.w->vision = [](const Crop&) { return std::string("12"); };
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  t.st.ocrQ->async([open] { open.wait(); });  // a read under way
  t.w->handle(fm.frame(-1, 2));               // the track number's read waits behind it
  t.w->rowsAsked();
  t.st.ocrQ->async([&] { t.w->rows("t"); });
  gate.set_value();
  for (int i = 0; i < 200; ++i) {
    t.take();
    std::lock_guard<std::mutex> hold(t.m);
    if (std::count(order.begin(), order.end(), R"({"t":")")) break;
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> hold(t.m);
  std::erase(order, R"({"f":")");
  EXPECT_EQ(order, (std::vector<std::string>{R"({"rows)", R"({"t":")"}));
}

TEST(SendC, TheKeyHoldsTheFrameNumber) {
  Harness t;
  std::vector<RowRecord> rows{{"A", 1, 2, 0}};
  t.w->sendC("Techno", 0, rows, 50, 1);
  t.w->sendC("Techno", 0, rows, 50, 1);
  t.w->sendC("Techno", 0, rows, 50, 2);
  t.w->sendC("", 0, rows, 50, 3);
  auto got = t.take("c");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"c":"Techno","t":"","s":0,"rc":[["A",1,2,0]],"sy":50,"fs":1})");
}

TEST(TrackRead, TemplatesFirstThenTheCheckOverrulesThem) {
  VirtualClock clock;
  Harness t;
  FrameMaker fm;
  std::string says = "12";
  t.w->vision = [&](const Crop&) { return says; };
  t.w->handle(fm.frame(5, 2));  // no templates: recognised, learned
  clock.advance(10ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"12"})"});
  ASSERT_GT(t.w->digits.size(), 0u);
  EXPECT_EQ(t.w->slow.load(), 1);

  t.w->reset();
  says = "13";
  t.w->handle(fm.frame(5, 2));  // the same cell: the templates read it at once
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"12"})"});
  EXPECT_EQ(t.w->fast.load(), 1);
  clock.advance(399ms);
  EXPECT_TRUE(t.take("t").empty());
  clock.advance(1ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"13"})"});
  EXPECT_EQ(t.w->fixes.load(), 1);
  EXPECT_EQ(t.w->digits.size(), 0u);
  std::lock_guard<std::mutex> hold(t.m);
  EXPECT_EQ(t.logs.back(), "сверка: образцы прочли 12, Vision — 13; образцы забыты");
}

TEST(TrackRead, NoNumberSendsTheWideTextAndANewerBandDropsAStaleRead) {
  VirtualClock clock;
  Harness t;
  FrameMaker fm;
  int calls = 0;
  t.w->vision = [&](const Crop& c) {
    ++calls;
    return c.w > 100 ? std::string("12345 · Title") : std::string("12345");
  };
  t.w->handle(fm.frame(5, 2));
  clock.advance(10ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"12345 · Title"})"});
  EXPECT_EQ(t.w->digits.size(), 0u);  // not a number: nothing learned

  // Two bands in one turn of the frames queue: the first one's read is stale.
  calls = 0;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  t.st.ocrQ->async([open] { open.wait(); });
  t.w->handle(fm.frame(5, 3));
  t.w->handle(fm.frame(5, 4));
  gate.set_value();
  clock.advance(10ms);
  t.take();
  EXPECT_EQ(calls, 2);  // the number cell and the wide crop of the second band only
}

// The number cell is read digits-only first: where the general recogniser takes a 3 for a
// Cyrillic "З", the number still goes out, is learned, and corrects the templates.
TEST(TrackRead, TheDigitsOnlyReaderComesBeforeTheGeneralOne) {
  VirtualClock clock;
  Harness t;
  FrameMaker fm;
  std::string digitsSay = "30";
  t.w->vision = [](const Crop& c) { return c.w > 100 ? std::string("З0 · Track 0030") : std::string("З0"); };
  t.w->numberReader = [&](const Crop&) { return digitsSay; };
  t.w->handle(fm.frame(5, 2));
  clock.advance(10ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"30"})"});
  ASSERT_GT(t.w->digits.size(), 0u);

  t.w->reset();
  digitsSay = "31";
  t.w->handle(fm.frame(5, 2));  // the templates answer, the digits-only check overrules them
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"30"})"});
  clock.advance(400ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"31"})"});
  EXPECT_EQ(t.w->fixes.load(), 1);

  // Neither reads a number: the wide crop's text, as before.
  t.w->reset();
  t.w->digits.forget();
  digitsSay = "";
  t.w->handle(fm.frame(5, 3));
  clock.advance(10ms);
  EXPECT_EQ(t.take("t"), std::vector<std::string>{R"({"t":"З0 · Track 0030"})"});
}

}  // namespace
}  // namespace marovek

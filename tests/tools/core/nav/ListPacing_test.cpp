// The open list's rows leave as fast as the phones take them, each phone at its own pace,
// behind the list's header and ahead of its cursor and sort; a phone that lost its connection
// has its library closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/phone/PhoneOut.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

class ListPacing : public ::testing::Test, public NavFixture {
 protected:
  // A list of `count` rows numbered from `first`, titles of at least `titleBytes`.
  static Lib::OpenCrate list(const std::string& id, int count, int first = 1,
                             size_t titleBytes = 0) {
    Lib::OpenCrate c{id, id, false, false, {}};
    for (int i = first; i < first + count; ++i) {
      Library::Track t;
      t.n = i;
      t.t = "Title " + std::to_string(i);
      if (t.t.size() < titleBytes) t.t.resize(titleBytes, '.');
      t.path = "/m/" + std::to_string(i) + ".mp3";
      c.tracks.push_back(t);
    }
    return c;
  }
  // The row numbers of the "tracks" messages, in order.
  static std::vector<int> rowsOf(const std::vector<JS>& updates) {
    std::vector<int> out;
    for (const auto& m : updates)
      if (jsStr(m["k"]) == "tracks")
        for (const auto& r : *m["tr"]->array())
          out.push_back(static_cast<int>(*(*r.array())[0].number()));
    return out;
  }
  std::vector<int> rows() { return rowsOf(msgs); }
  // The messages hold a whole list of `count` rows numbered from 1: its header, its rows in
  // order, its cursor last.
  static bool wholeList(const std::vector<JS>& got, int count) {
    std::vector<int> expected(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) expected[static_cast<size_t>(i)] = i + 1;
    return !got.empty() && jsStr(got.front()["k"]) == "crate" && jsStr(got.back()["k"]) == "cur" &&
           rowsOf(got) == expected;
  }
  // One paced phone, which can take one more message for each unit of `room`: each look at
  // the phones takes one, as sending does.
  void pacedByRoom() {
    core->phone->bulkLanes = [this] {
      const size_t inFlight = room > 0 ? (--room, 0) : PacedLanes::WINDOW;
      return std::vector<PacedLanes::Phone>{{"p", inFlight}};
    };
  }
  size_t room = 0;  // chunks the phone can take now
};

TEST_F(ListPacing, RowsGoAsThePhonesTakeThem) {
  make();
  pacedByRoom();
  lib->crate = list("a", 1000);
  lib->cur = 7;
  lib->sendCrate();
  EXPECT_EQ(kinds(), Strings{"crate"});  // the phones have taken nothing yet
  room = 1;
  core->phone->onBulkRoom();
  EXPECT_EQ(rows().size(), 150u);
  EXPECT_EQ(kinds(), Strings{"tracks"});
  room = SIZE_MAX;
  core->phone->onBulkRoom();
  std::vector<int> rest = rows();
  ASSERT_EQ(rest.size(), 850u);
  EXPECT_EQ(rest.front(), 151);
  EXPECT_EQ(rest.back(), 1000);
  const Strings k = kinds();
  EXPECT_EQ(k.back(), "cur");  // after the last rows
  EXPECT_EQ(k.size(), 7u);
  core->phone->onBulkRoom();  // nothing left to send
  EXPECT_TRUE(msgs.empty());

  // A list that replaced the one being sent ends its sending; its own send starts anew.
  room = 0;
  lib->sendCrate();
  kinds();
  lib->crate = list("b", 10);
  room = SIZE_MAX;
  core->phone->onBulkRoom();
  EXPECT_TRUE(msgs.empty());
  lib->sendCrate();
  EXPECT_EQ(rows().size(), 10u);
}

// The list being sent is known by what it is, not by where its rows are stored: another list of
// the same size that lands in the same storage is sent under its own header only.
TEST_F(ListPacing, AnotherListInTheSameStorageIsNotSentUnderTheFirstHeader) {
  make();
  pacedByRoom();
  lib->crate = list("a", 300);
  room = 1;
  lib->sendCrate();
  EXPECT_EQ(kinds(), (Strings{"crate", "tracks"}));
  const void* storage = lib->crate->tracks.data();
  const Lib::OpenCrate other = list("b", 300, 1001);
  lib->crate = other;  // copied into the rows' storage, as a freed one reused would be
  ASSERT_EQ(lib->crate->tracks.data(), storage);
  room = SIZE_MAX;
  core->phone->onBulkRoom();
  EXPECT_TRUE(msgs.empty()) << "rows of b went out under the header of a";
  lib->sendCrate();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(jsStr(msgs.front()["name"]), "b");
  const std::vector<int> got = rows();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front(), 1001);
}

// Two phones as the Link holds them: b stops taking anything, a takes all it gets. Both get
// the same messages while b has room for them; then a goes on alone, and b's share stays
// bounded. When b takes again it gets the rest on its own, a and the cable nothing more.
TEST_F(ListPacing, APhoneThatStopsTakingHoldsBackOnlyItself) {
  make();
  struct Phone {
    std::vector<JS> got;
    size_t inFlight = 0;
  };
  std::map<std::string, Phone> phones{{"a", {}}, {"b", {}}};
  std::vector<JS> cable;
  size_t sharedWithB = 0;
  core->phone->setOutputs(
      {[&](std::span<const uint8_t> m) {
         if (auto u = update(m)) cable.push_back(*u);
       },
       nullptr},
      {nullptr, [&](std::span<const uint8_t> m, const BulkTo& to) {
         std::string reached;
         for (auto& [id, p] : phones) {
           if ((std::find(to.ids.begin(), to.ids.end(), id) != to.ids.end()) == to.all) continue;
           p.got.push_back(update(m).value_or(JS()));
           p.inFlight += m.size();
           reached += id;
         }
         if (reached == "ab") ++sharedWithB;
       }});
  core->phone->bulkLanes = [&] {
    std::vector<PacedLanes::Phone> out;
    for (const auto& [id, p] : phones) out.push_back({id, p.inFlight});
    return out;
  };
  // 40 messages of rows, each of about 85 KB: b's share fills up in about 25 of them.
  lib->crate = list("big", 6000, 1, 400);
  lib->cur = 7;
  lib->sendCrate();
  auto whole = [](const std::vector<JS>& got) { return wholeList(got, 6000); };
  for (int round = 0; round < 100 && !whole(phones["a"].got); ++round) {
    phones["a"].inFlight = 0;
    core->phone->onBulkRoom();
  }
  EXPECT_TRUE(whole(phones["a"].got));
  EXPECT_TRUE(whole(cable)) << "the cable takes the front of the list";
  const std::vector<JS>& b = phones["b"].got;
  const std::vector<int> bRows = rowsOf(b);
  ASSERT_FALSE(bRows.empty());
  EXPECT_EQ(bRows.back(), static_cast<int>(bRows.size())) << "b's rows are the list's first";
  EXPECT_LT(bRows.size(), 6000u);
  // b kept up with a until its share was full, and got no more.
  EXPECT_GE(phones["b"].inFlight, PacedLanes::SHARED - 100000);
  EXPECT_LE(phones["b"].inFlight, PacedLanes::SHARED + 100000);
  EXPECT_EQ(sharedWithB, b.size()) << "every message b got went once, for a too";
  ASSERT_TRUE(lib->listSend);  // b still has the rest to come

  const size_t aHad = phones["a"].got.size(), cableHad = cable.size();
  for (int round = 0; round < 100 && !whole(phones["b"].got); ++round) {
    phones["b"].inFlight = 0;
    core->phone->onBulkRoom();
  }
  EXPECT_TRUE(whole(phones["b"].got));
  EXPECT_EQ(phones["a"].got.size(), aHad);
  EXPECT_EQ(cable.size(), cableHad);
  EXPECT_FALSE(lib->listSend);
}

// The cable and a Wi-Fi phone b that takes nothing: the cable has a window of its own, far
// smaller than a Wi-Fi phone's, and takes the whole list at its pace, never more than its window
// and a message ahead of what it carried; b's share stays bounded.
TEST_F(ListPacing, TheCableGoesAtItsOwnPaceWhateverAWifiPhoneDoes) {
  make();
  constexpr size_t CABLE_WINDOW = 150000;
  std::vector<JS> cable, b;
  size_t cableInFlight = 0, cableMost = 0, bInFlight = 0;
  core->phone->setOutputs({nullptr, nullptr}, {[&](std::span<const uint8_t> m, const BulkTo& to) {
                                                 if (!to.reaches(PacedLanes::CABLE)) return;
                                                 cable.push_back(update(m).value_or(JS()));
                                                 cableInFlight += m.size();
                                                 cableMost = std::max(cableMost, cableInFlight);
                                               },
                                               [&](std::span<const uint8_t> m, const BulkTo& to) {
                                                 const BulkTo air = to.without(PacedLanes::CABLE);
                                                 if (!air.reaches("b")) return;
                                                 b.push_back(update(m).value_or(JS()));
                                                 bInFlight += m.size();
                                               }});
  core->phone->bulkLanes = [&] {
    return std::vector<PacedLanes::Phone>{
        {"b", bInFlight}, {PacedLanes::CABLE, cableInFlight, CABLE_WINDOW, CABLE_WINDOW}};
  };
  // 40 messages of rows, each of about 85 KB.
  lib->crate = list("big", 6000, 1, 400);
  lib->cur = 7;
  lib->sendCrate();
  auto whole = [](const std::vector<JS>& got) { return wholeList(got, 6000); };
  // The cable carries what it was given, a round at a time.
  for (int round = 0; round < 200 && !whole(cable); ++round) {
    cableInFlight = 0;
    core->phone->onBulkRoom();
  }
  EXPECT_TRUE(whole(cable));
  EXPECT_LT(cableMost, CABLE_WINDOW + 100000) << "the cable was given more than its window";
  const std::vector<int> bRows = rowsOf(b);
  ASSERT_FALSE(bRows.empty());
  EXPECT_EQ(bRows.back(), static_cast<int>(bRows.size())) << "b's rows are the list's first";
  EXPECT_LT(bRows.size(), 6000u);
  EXPECT_LE(bInFlight, PacedLanes::SHARED + 100000);
  ASSERT_TRUE(lib->listSend);  // b still has the rest to come
  // b takes again and gets the rest on its own.
  const size_t cableHad = cable.size();
  for (int round = 0; round < 100 && !whole(b); ++round) {
    bInFlight = 0;
    core->phone->onBulkRoom();
  }
  EXPECT_TRUE(whole(b));
  EXPECT_EQ(cable.size(), cableHad);
  EXPECT_FALSE(lib->listSend);
}

TEST_F(ListPacing, APhoneThatLostItsConnectionHasItsLibraryClosed) {
  make();
  lib->setOpen("dev-1", true);
  lib->setOpen("usb", true);
  cmds();
  lib->phoneGone("dev-1");
  EXPECT_EQ(lib->open.count("dev-1"), 0u);
  EXPECT_EQ(cmds(), Strings{"ka"});
  lib->phoneGone("never-open");  // no departure, nothing to the watcher
  EXPECT_TRUE(cmds().empty());
  lib->phoneGone("usb");
  EXPECT_EQ(cmds(), Strings{"quit"});
}

}  // namespace
}  // namespace marovek::test

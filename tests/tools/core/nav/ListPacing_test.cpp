// The open list's rows leave as fast as the phones take them, behind the list's header and
// ahead of its cursor and sort; a phone that lost its connection has its library closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/phone/PhoneOut.h"

namespace marovek::test {
namespace {

using Strings = std::vector<std::string>;

class ListPacing : public ::testing::Test, public NavFixture {
 protected:
  // A list of `count` rows numbered from `first`.
  static Lib::OpenCrate list(const std::string& id, int count, int first = 1) {
    Lib::OpenCrate c{id, id, false, false, {}};
    for (int i = first; i < first + count; ++i) {
      Library::Track t;
      t.n = i;
      t.t = "Title " + std::to_string(i);
      t.path = "/m/" + std::to_string(i) + ".mp3";
      c.tracks.push_back(t);
    }
    return c;
  }
  // The row numbers of the "tracks" messages since the last call, in order.
  std::vector<int> rows() {
    std::vector<int> out;
    for (const auto& m : msgs)
      if (jsStr(m["k"]) == "tracks")
        for (const auto& r : *m["tr"]->array())
          out.push_back(static_cast<int>(*(*r.array())[0].number()));
    return out;
  }
  size_t room = 0;  // chunks the phones can take now
};

TEST_F(ListPacing, RowsGoAsThePhonesTakeThem) {
  make();
  // Each look at the room takes one chunk's worth of it, as sending does.
  core->phone->bulkRoom = [this] { return room > 0 ? room-- : 0; };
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
  core->phone->bulkRoom = [this] { return room > 0 ? room-- : 0; };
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

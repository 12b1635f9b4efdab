#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/core/library/SeratoTestUtil.h"
#include "tests/tools/core/nav/NavTestUtil.h"
#include "tools/core/library/Prefs.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class LibSync : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override {
    Library::prefOverride() = std::map<std::string, std::string, std::less<>>{};
    make();
    lib->dbFile = scratch.file();
  }
  void TearDown() override { Library::prefOverride().reset(); }
  void activate(int ctx) {
    ASSERT_TRUE(scratch.exec("UPDATE assetlist_context SET is_active = (id = " + std::to_string(ctx) + ")"))
        << scratch.error;
  }
  Scratch scratch{MASTER_203_HOME};
};

TEST_F(LibSync, TakesTheActiveListOverAfterItSettled) {
  lib->setOpen("usb", true);
  cmds();
  msgs.clear();
  clock.advance(15ms);
  EXPECT_EQ(kinds(), (Strings{"prep", "crates", "sel"}));
  EXPECT_EQ(cmds(), Strings{"db 1"});
  clock.advance(285ms);
  EXPECT_TRUE(kinds().empty());
  clock.advance(15ms);
  EXPECT_EQ(kinds(), Strings{"sel"});
  EXPECT_EQ(count("LIBRARY: открыт список all «All» (контекст 30, list_all) — 40 треков; активных "
                  "списков с треками: 4"),
            1u);
  clock.advance(300ms);
  EXPECT_EQ(kinds(), (Strings{"crate", "tracks", "sort"}));
  EXPECT_EQ(lib->crate->id, "@0");
  // Nothing changed: passes do nothing.
  clock.advance(2s);
  EXPECT_TRUE(kinds().empty());
  // Five list changes within 200 ms: one takeover, of the last.
  ASSERT_TRUE(scratch.exec("DELETE FROM selection_asset WHERE assetlist_id IN (12, 13)"));
  for (int ctx : {12, 13, 12, 13, 12}) {
    activate(ctx);
    clock.advance(40ms);
  }
  clock.advance(1s);
  EXPECT_EQ(count("LIBRARY: открыт список"), 2u);
  EXPECT_EQ(lib->crate->name, "Deep House");
  EXPECT_EQ(lib->focus, "c");
  // A selection in the list: "cur"; a move to another track: focus on the tracks.
  ASSERT_TRUE(scratch.exec("INSERT INTO selection_asset VALUES (12, 4)")) << scratch.error;
  msgs.clear();
  clock.advance(30ms);
  EXPECT_EQ(kinds(), Strings{"cur"});
  ASSERT_TRUE(scratch.exec("UPDATE selection_asset SET asset_id = 1 WHERE assetlist_id = 12"));
  clock.advance(30ms);
  EXPECT_EQ(kinds(), (Strings{"focus", "cur"}));
  EXPECT_EQ(lib->focus, "t");
}

TEST_F(LibSync, AWriteLockDuringAPassLeavesTheListsAlone) {
  lib->setOpen("usb", true);
  clock.advance(1s);
  ASSERT_TRUE(lib->crate);
  const size_t rows = lib->dbList.size();
  cmds();
  ASSERT_TRUE(scratch.exec("BEGIN EXCLUSIVE; UPDATE asset SET name = name")) << scratch.error;
  lib->sdbVer.reset();
  clock.advance(1s);
  EXPECT_EQ(lib->dbList.size(), rows);
  EXPECT_TRUE(lib->crate);
  EXPECT_TRUE(lib->dbAct);
  EXPECT_FALSE(lib->sdbVer);
  EXPECT_TRUE(cmds().empty());
  ASSERT_TRUE(scratch.exec("COMMIT"));
  clock.advance(1s);
  EXPECT_TRUE(lib->sdbVer);
  EXPECT_TRUE(lib->dbAct);
}

}  // namespace
}  // namespace marovek::test

/*
 * Checks how the library handles the Serato database file: when it is opened and reopened, whose
 * list rules apply, which schemas are refused and what the debug state shows. The fixture points
 * lib->dbFile at a scratch copy; each test opens the library for a phone with setOpen, moves the
 * virtual clock on so that ticks run, then judges by lib->sdb and the log. Changes to the file or
 * to runningApp show only at a later tick.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/tools/core/library/SeratoTestUtil.h"
#include "tests/tools/core/nav/NavTestUtil.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

class LibDb : public ::testing::Test, public NavFixture {
 protected:
  void SetUp() override {
    make();
    lib->dbFile = scratch.file();
  }
  // Puts a fresh copy of the generated library in place under a new file number.
  void replace() {
    // Old and new file exist side by side until the rename, so their inodes differ; overwriting in
    // place would keep the number and hide the change.
    const std::string tmp = scratch.dir() + "/next.sqlite";
    std::filesystem::copy_file(masterOf(MASTER_203_HOME), tmp);
    std::filesystem::rename(tmp, scratch.file());
  }
  Scratch scratch{MASTER_203_HOME};
};

const char* const OPENED_NO_SERATO =
    "LIBRARY: читаю базу Serato (master.sqlite, схема 203); запущен Serato ? — списки по "
    "правилам Serato по виду таблиц";

TEST_F(LibDb, OpenedOnlyWhileAPhoneShowsTheLibrary) {
  clock.advance(10s);
  EXPECT_FALSE(lib->sdb);
  lib->setOpen("usb", true);
  clock.advance(20ms);
  ASSERT_TRUE(lib->sdb);
  EXPECT_EQ(count(OPENED_NO_SERATO), 1u);
  lib->setOpen("usb", false);
  replace();
  // With no phone on the library, even 30 s of ticks must not notice the new file.
  clock.advance(30s);
  EXPECT_FALSE(logged("LIBRARY: файл базы Serato сменился"));
  // Back with a phone: the replaced file is noticed and reopened in the same tick.
  lib->setOpen("usb", true);
  clock.advance(20ms);
  EXPECT_EQ(count("LIBRARY: файл базы Serato сменился — открываю заново"), 1u);
  EXPECT_EQ(count(OPENED_NO_SERATO), 2u);
  EXPECT_EQ(lib->sdb->inode(), SeratoDB::inode(scratch.file()));
}

TEST_F(LibDb, ALaterSerato5SwitchesTheRulesAndForcesAFullRead) {
  lib->setOpen("usb", true);
  clock.advance(20ms);
  ASSERT_TRUE(lib->sdb);
  clock.advance(1s);
  EXPECT_EQ(count("LIBRARY: открыт список"), 1u);
  lib->runningApp = [] { return SeratoHost::App{"5.1.2", "/x"}; };
  // The running app is not looked at on every tick: 4 s on, the new version is still unnoticed.
  clock.advance(4s);
  EXPECT_FALSE(logged("LIBRARY: запущен Serato"));
  // Pairing makes the next tick check at once.
  lib->seratoConnected();
  clock.advance(20ms);
  EXPECT_EQ(count("LIBRARY: запущен Serato 5.1.2 — списки по правилам Serato 5"), 1u);
  EXPECT_EQ(lib->sdb->seratoMajor, 5);
  clock.advance(1s);  // everything read again under the other codes
  // The active list is the same as before, so a second line proves it was read again.
  EXPECT_EQ(count("LIBRARY: открыт список"), 2u);
  clock.advance(20s);
  EXPECT_EQ(count("LIBRARY: запущен Serato"), 1u);
  // A version that does not start with a number changes nothing.
  lib->runningApp = [] { return SeratoHost::App{"beta.4", "/x"}; };
  clock.advance(6s);
  EXPECT_EQ(lib->sdb->seratoMajor, 5);
}

TEST_F(LibDb, UnsupportedSchemaLoggedOnceAndUnreadableNever) {
  // SQLite also reports 0 for a file whose user_version was never set, so 0 names no schema worth
  // logging.
  for (int schema : {201, 0}) {
    const std::string file = scratch.dir() + "/s" + std::to_string(schema) + ".sqlite";
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &w), SQLITE_OK);
    sqlite3_exec(w, ("CREATE TABLE t(x); PRAGMA user_version=" + std::to_string(schema)).c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(w);
    lib->dbFile = file;
    lib->sdbTry = 0;
    lib->setOpen("usb", true);
    clock.advance(40s);
    EXPECT_FALSE(lib->sdb);
  }
  EXPECT_EQ(count("LIBRARY: база Serato схемы 201 — не поддерживается (знаем 202 — Serato 4, "
                  "203 — Serato 5), библиотека — без базы"),
            1u);
  EXPECT_FALSE(logged("LIBRARY: база Serato схемы 0"));
}

TEST_F(LibDb, DebugStateReadsTheOpenDatabase) {
  lib->setOpen("usb", true);
  clock.advance(20ms);
  ASSERT_TRUE(lib->sdb);
  JS st = lib->debugState();
  EXPECT_GE(jsNum(st["verNow"]), 0);
  EXPECT_EQ(jsNum(st["sdbVer"]), -1);
}

}  // namespace
}  // namespace marovek::test

// This computer's id: made and saved only when there is none, never replaced while its file
// cannot be read.
#include "link/MachineId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/FileModesHold.h"
#include "tests/TempFolder.h"
#include "tests/link/UnreadableFiles.h"

namespace marovek::link {
namespace {

namespace fs = std::filesystem;
using test::Unreadable;
using test::UnreadableFiles;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isUuid(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' &&
         s.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

struct Folder : test::TempFolder {
  Folder() : TempFolder("machineid") {}
};

// Whatever a file that reads holds, a non-empty id is the id, white space at either end aside,
// and the file stays as it is; without one a new id is made and saved. Nothing waits for such a
// file. A file that cannot be read is read again after a few short waits and its id taken once
// it reads; one that stays unreadable gives this start an id of its own and is left as it was,
// so that the next start, once it reads, has the file's id again. Why it could not be read is
// said once.
TEST(MachineId, ANewIdIsSavedOnlyWhenThereIsNoFileOrNoIdInIt) {
  struct Case {
    const char* what;
    const char* bytes;  // none: no file
    const char* id;     // none: a new one
  };
  const Case cases[] = {
      {"no file", nullptr, nullptr},
      {"an empty file", "", nullptr},
      {"white space only", " \r\n\t", nullptr},
      {"an id with white space at its ends", "  3f2a-id \n", "3f2a-id"},
      {"an id of any form", "Not A UUID", "Not A UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    const fs::path file = f.dir / "support" / "mac-id";
    if (c.bytes) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << c.bytes;
    }
    int waits = 0;
    std::vector<std::string> lines;
    const std::string id = MachineId::load(
        file, [&](std::string_view l) { lines.emplace_back(l); },
        [&](std::chrono::milliseconds) { ++waits; });
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(lines.empty()) << lines.front();
    if (c.id) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(slurp(file), c.bytes);
    } else {
      EXPECT_TRUE(isUuid(id)) << id;
      EXPECT_EQ(slurp(file), id);
    }
  }
  // A support folder that cannot be made: the new id serves this start, unsaved, and says why.
  {
    Folder f;
    std::ofstream(f.dir / "plain") << "x";
    std::vector<std::string> lines;
    const std::string id = MachineId::load((f.dir / "plain" / "mac-id").string(),
                                           [&](std::string_view l) { lines.emplace_back(l); },
                                           [](std::chrono::milliseconds) {});
    EXPECT_TRUE(isUuid(id)) << id;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "mac-id не сохранён (Not a directory) — id только на этот запуск"}));
    EXPECT_EQ(slurp(f.dir / "plain"), "x");
  }

  // Files that cannot be read, for a while or for good.
  const std::string ID = "0d9e3c5e-8f1a-4f43-9a1e-7b2c4d6e8f00";
  const int never = -1;
  struct Failing {
    Unreadable how;
    int passAt;  // the wait during which the failure passes
  };
  const Failing failing[] = {
      {Unreadable::ioError, 0},       {Unreadable::ioError, never},
      {Unreadable::noPermission, 2},  {Unreadable::noPermission, never},
      {Unreadable::folder, 4},        {Unreadable::folder, never},
      {Unreadable::missingTarget, 1}, {Unreadable::missingTarget, never},
  };
  test::FileModesHold modes;
  ASSERT_TRUE(modes.ok()) << std::strerror(errno);
  for (const auto& c : failing) {
    SCOPED_TRACE(std::string(UnreadableFiles::name(c.how)) + ", passing at wait " +
                 std::to_string(c.passAt));
    Folder f;
    const fs::path file = f.dir / "mac-id";
    UnreadableFiles unreadable(c.how, f.dir);
    ASSERT_TRUE(unreadable.make("mac-id", ID + "\n")) << "a FUSE mount needs root";
    const auto before = fs::symlink_status(file).type();
    std::vector<std::string> lines;
    auto log = [&](std::string_view l) { lines.emplace_back(l); };
    std::vector<int> waits;
    const std::string id = MachineId::load(file, log, [&](std::chrono::milliseconds wait) {
      if (int(waits.size()) == c.passAt) {
        ASSERT_TRUE(unreadable.pass());
      }
      waits.push_back(int(wait.count()));
    });
    // A link stays a link; a folder gives way to the file only as the test swaps them.
    const auto after = before == fs::file_type::directory ? fs::file_type::regular : before;
    const std::string why =
        "mac-id не прочитан (" + unreadable.why() + ") — не сохраняю в него, пока не прочитаю";
    if (c.passAt != never) {
      EXPECT_EQ(id, ID);
      EXPECT_EQ(slurp(file), ID + "\n");
      EXPECT_EQ(fs::symlink_status(file).type(), after);
      EXPECT_EQ(waits.size(), size_t(c.passAt + 1));
      EXPECT_EQ(lines, (std::vector<std::string>{why, "mac-id прочитан"}));
      continue;
    }
    EXPECT_TRUE(isUuid(id) && id != ID) << id;
    EXPECT_EQ(fs::symlink_status(file).type(), before);
    EXPECT_EQ(waits, (std::vector<int>{100, 200, 400, 800, 1600}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         why, "mac-id: работаю с id на этот запуск, файл не трогаю"}));
    // The next start, once the file reads.
    ASSERT_TRUE(unreadable.pass());
    EXPECT_EQ(MachineId::load(file, log, [](std::chrono::milliseconds) {}), ID);
    EXPECT_EQ(slurp(file), ID + "\n");
    EXPECT_EQ(fs::symlink_status(file).type(), after);
  }
}

}  // namespace
}  // namespace marovek::link

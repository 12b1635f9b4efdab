/*
 * Tests starting at login through a desktop entry file. Autostart::entry writes the text, read
 * parses it back, and splitExec cuts the Exec value into arguments. Permissions puts such a file
 * below the config folder and judges from its content whether the login item is on. The quoting
 * has to agree in both directions, or a program would not recognise its own entry.
 */
#include "tools/app/Autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tools/app/Permissions.h"

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Any path reads back as one argument: spaces, "$", "%", quotes, backslashes and back quotes.
TEST(Autostart, ExecOfAnyPathReadsBack) {
  // The path with a tab and a line feed matters because the format is line-based: written raw, the
  // line feed would end the Exec line early.
  for (std::string path : {"/home/u/Applications/MAROVEK Helper/MAROVEK Helper",
                           "/home/u/a $HOME b/100% \"x\"/MAROVEK Helper",
                           "/home/u/back\\slash/`tick`/%f %% $(id)/p",
                           "/home/u/tab\there/new\nline", "/plain"}) {
    auto entry = Autostart::read(Autostart::entry(path));
    ASSERT_TRUE(entry) << path;
    EXPECT_FALSE(entry->hidden);
    ASSERT_TRUE(entry->exec) << path;
    EXPECT_EQ(*entry->exec, Args{path});
  }
}

// Field codes such as %U are dropped and %% becomes one percent sign. An unclosed quote, an
// unknown escape within quotes or a blank value gives nothing, whereas "%F" alone is valid and
// gives an empty list.
TEST(Autostart, ExecSplitting) {
  struct Case {
    const char* value;
    std::optional<Args> args;
  } cases[] = {
      {"/usr/bin/app", Args{"/usr/bin/app"}},
      {"/usr/bin/app -window %U", Args{"/usr/bin/app", "-window"}},
      {"%F", Args{}},
      {"\"/a b/c\" x", Args{"/a b/c", "x"}},
      {"\"/a \\\"q\\\" \\$ \\` \\\\\"", Args{"/a \"q\" $ ` \\"}},
      {"\"100%%\"", Args{"100%"}},
      {"\"open", std::nullopt},
      {"\"bad \\q escape\"", std::nullopt},
      {"\"trailing \\", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Autostart::splitExec(c.value), c.args) << c.value;
}

// Just the keys in the [Desktop Entry] group count; without that group there is no entry, without
// Exec there is one with no command. The file text with four backslashes is unescaped twice, first
// as a value to two, then within the quotes to one.
TEST(Autostart, EntryKeys) {
  struct Case {
    const char* text;
    bool entry;
    bool hidden;
    std::optional<Args> exec;
  } cases[] = {
      {"[Desktop Entry]\nExec=/p\n", true, false, Args{"/p"}},
      {"# c\n[Desktop Entry]\nHidden=true\nExec=\"/a\\\\\\\\b\"\n", true, true, Args{"/a\\b"}},
      {"[Desktop Entry]\nHidden=false\n", true, false, std::nullopt},
      {"[Other]\nExec=/p\n[Desktop Entry]\nName=x\n", true, false, std::nullopt},
      {"[Desktop Entry]\nExec=/p\n[Desktop Action x]\nExec=/q\n", true, false, Args{"/p"}},
      {"Exec=/p\n", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto e = Autostart::read(c.text);
    ASSERT_EQ(e.has_value(), c.entry) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->hidden, c.hidden) << c.text;
    EXPECT_EQ(e->exec, c.exec) << c.text;
  }
}

// The login item is on only while the file is there, not hidden, and names this copy.
TEST(Autostart, LoginItemFile) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path dir = fs::temp_directory_path() / ("autostart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string config = (dir / "config").string();
  // Holds quotes, a dollar sign and a percent sign, so the comparison with the stored command also
  // depends on the escaping.
  std::string program = "/home/u/My \"Apps\"/$x/100%/MAROVEK Helper";
  EXPECT_FALSE(Permissions::loginItem(config, program));
  EXPECT_TRUE(Permissions::setLoginItem(config, program, true));
  EXPECT_EQ(Autostart::path(config), config + "/autostart/com.marovek.helper.desktop");
  EXPECT_TRUE(Permissions::loginItem(config, program));
  EXPECT_FALSE(Permissions::loginItem(config, "/other/MAROVEK Helper"));
  {
    // Appends to the file written above, so the command still matches and Hidden alone turns the
    // item off.
    std::ofstream out(Autostart::path(config), std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_FALSE(Permissions::loginItem(config, program));
  // Switching on must replace the file, or the Hidden line would still be in force.
  EXPECT_TRUE(Permissions::setLoginItem(config, program, true));
  EXPECT_TRUE(Permissions::loginItem(config, program));
  EXPECT_TRUE(Permissions::setLoginItem(config, program, false));
  EXPECT_FALSE(fs::exists(Autostart::path(config)));
  EXPECT_FALSE(Permissions::loginItem(config, program));
  // Switching off an item that is already gone counts as success.
  EXPECT_TRUE(Permissions::setLoginItem(config, program, false));
  fs::remove_all(dir);
}

TEST(Autostart, ConfigHome) {
  // getenv may return null, from which a string must not be built. The values are copied because
  // setenv can invalidate the returned pointers.
  std::string saved = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(Autostart::configHome(), "/x/conf");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(Autostart::configHome(), home + "/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Autostart::configHome(), home + "/.config");
  if (!saved.empty()) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace marovek::app

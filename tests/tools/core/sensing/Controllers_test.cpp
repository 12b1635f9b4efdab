// The controllers registry: the hardware name tests and the settings loader.
#include "tools/core/sensing/Controllers.h"

#include <filesystem>

#include "tests/tools/core/sensing/EqFixture.h"

namespace marovek::test {
namespace {

TEST(ControllersAny, FindsPatternsInInputsThenUsbNames) {
  struct Case {
    std::vector<std::string> inputs, usb;
    bool four, fx, mixer;
  };
  const std::vector<Case> cases = {
      {{"DDJ-FLX10"}, {}, true, false, false},
      {{"Pioneer DDJ-SX3 MIDI"}, {}, true, false, false},
      {{"rane four mk2"}, {}, true, true, true},  // any case, inside the name
      {{"DDJ-FLX4"}, {}, false, false, false},
      {{}, {"DJM-S11"}, false, false, true},  // a USB name counts as much as an input
      {{"Rane Seventy"}, {}, false, true, true},
      {{"Launchpad"}, {"Keyboard", "Rane Performer"}, true, true, true},
      {{}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    Controllers ctl;
    ctl.inputs = c.inputs;
    ctl.usb = c.usb;
    const std::string shown = ::testing::PrintToString(c.inputs) + ::testing::PrintToString(c.usb);
    EXPECT_EQ(ctl.any(Controllers::FOUR_DECK_HW()), c.four) << shown;
    EXPECT_EQ(ctl.any(Controllers::FX_HW()), c.fx) << shown;
    EXPECT_EQ(ctl.any(Controllers::HW_MIXER()), c.mixer) << shown;
  }
}

TEST(ControllersLoad, GivesTheStoredObjectOrAnEmptyOne) {
  const std::string file = "controllers-test.json";
  const std::string path = supportDir() + "/" + file;
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string loaded;
  };
  const std::vector<Case> cases = {
      // An entry of the wrong type for the file is left out.
      {R"( {"DDJ":"deck1","X":{"bind":{}}} )", R"({"X":{"bind":{}}})"},
      {"[1,2]", "{}"},
      {"42", "{}"},
      {"{oops", "{}"},
      {"", "{}"},
      {std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.text) writeFile(path, *c.text);
    EXPECT_EQ(Controllers::load(file).text(), c.loaded) << c.text.value_or("(missing)");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace marovek::test

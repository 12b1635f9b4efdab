// Serato's log lines as the host watch reads them, one rule at a time, and the reading of a
// chunk: only lines with an anchor are examined, a line still being written waits.
#include "tools/core/host/SeratoLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace marovek::SeratoLog {
namespace {

using namespace std::string_literals;

// The whole Line is compared, so a case also fails when a rule beyond the expected one fires; an
// empty want means that no rule may match.
struct Case {
  const char* what;
  std::string line;
  Line want;
};

// This and the helpers below set one field and leave the others at their defaults.
Line pair(std::string n) {
  Line l;
  l.pair = std::move(n);
  return l;
}
Line hang(int64_t ms) {
  Line l;
  l.hangMs = ms;
  return l;
}
Line hw(std::string n) {
  Line l;
  l.hardware = std::move(n);
  return l;
}
Line input(std::string n) {
  Line l;
  l.input = std::move(n);
  return l;
}
Line aci(std::string n) {
  Line l;
  l.invalidAci = std::move(n);
  return l;
}
// Expected for two kinds of port name, "MAROVEK WiFi" and "KQ iPhone Bluetooth", but not for
// "DDJ-400".
Line port() {
  Line l;
  l.ourPort = true;
  return l;
}
Line midi() {
  Line l;
  l.midiConnected = true;
  return l;
}

// The rules differ in which repeat wins. Pair and hang take the last marker: "a Pair: b" gives b,
// and 1 ms followed by 7000 ms gives 7000. Hardware and input stop at the first closing phrase. A
// duration too large for int64_t gives no hang at all, not a clipped one.
TEST(SeratoLogLine, EachRule) {
  const std::vector<Case> cases = {
      {"pair", "I20240305 17:04:09 [Remote] RemoteManagement Pair: Other Remote  ",
       pair("Other Remote")},
      {"pair, own name", "[Remote] RemoteManagement Pair: tarnwick-helper",
       pair("tarnwick-helper")},
      {"pair, last Pair: wins", "[Remote] RemoteManagement Pair: a Pair: b", pair("b")},
      {"pair, CR at the end", "[Remote] RemoteManagement Pair: x\r", pair("x")},
      {"pair, CR inside", "[Remote] RemoteManagement Pair: x\ry", {}},
      {"pair, nothing after", "[Remote] RemoteManagement Pair: ", {}},
      {"pair, no-break spaces trimmed", "[Remote] RemoteManagement Pair: \xC2\xA0z\t", pair("z")},
      {"hang", "W20240305 17:04:09 Hang Detected - Ongoing in Audio Thread (x) Duration: 5000 ms",
       hang(5000)},
      {"hang, last duration",
       "Hang Detected - Ongoing Audio Thread Duration: 1 ms Duration: 7000 ms", hang(7000)},
      {"hang, thread name needed", "Hang Detected - Ongoing Main Thread Duration: 9000 ms", {}},
      {"hang, no unit", "Hang Detected - Ongoing Audio Thread Duration: 9000", {}},
      {"hang, overflow",
       "Hang Detected - Ongoing Audio Thread Duration: 99999999999999999999 ms",
       {}},
      {"hardware", "[Application] DDJ-FLX4  hardware connecting", hw("DDJ-FLX4")},
      {"hardware, lazy", "[Application] A hardware connecting hardware connecting", hw("A")},
      {"hardware, empty name", "[Application]  hardware connecting", {}},
      {"input",
       "Activated JUCE audio device. Output: Built-in, Input: Scarlett 2i2 [CoreAudio] [CoreAudio]",
       input("Scarlett 2i2")},
      {"input, no CoreAudio", "Activated JUCE audio device. Output: a, Input: b", {}},
      {"our port", "MIDI Device Added: MAROVEK WiFi", port()},
      {"phone port", "Device Added: KQ iPhone Bluetooth", port()},
      {"other port", "Device Added: DDJ-400", {}},
      {"midi", "MIDI Device Connected: DDJ-400", midi()},
      {"aci", "Invalid ACI message ID in identifier: foo_bar tail", aci("foo_bar")},
      {"aci, nothing", "Invalid ACI message ID in identifier: ", {}},
      {"aci, stops at NBSP",
       "Invalid ACI message ID in identifier: ab\xC2\xA0"
       "cd",
       aci("ab")},
      {"aci, bad bytes repaired", "Invalid ACI message ID in identifier: a\xFF",
       aci("a\xEF\xBF\xBD")},
      {"plain", "I20240305 17:04:09 [Application] Library loaded", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(examine(c.line), c.want) << c.what;
}

// One match does not end the examination: the two phrases set two fields of the same Line.
TEST(SeratoLogLine, SeveralRulesOnOneLine) {
  Line l = examine("Device Added: MAROVEK x MIDI Device Connected: y");
  EXPECT_TRUE(l.ourPort);
  EXPECT_TRUE(l.midiConnected);
}

// The prefix carries no zone, so the result, in milliseconds, depends on TZ; tzset makes the
// pinned zone take effect. 0 means the prefix was refused. Impossible dates belong there too: a
// lenient conversion such as mktime would roll 30 February 2024 over to 1 March.
TEST(SeratoLogTime, LocalTimeOfThePrefix) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 5 March 2024, 17:04:09 in Berlin (UTC+1) is 16:04:09 UTC.
  EXPECT_EQ(logTime("I20240305 17:04:09 x"), 1709654649000.0);
  EXPECT_EQ(logTime("E20240305 17:04:09"), 1709654649000.0);
  for (const char* bad :
       {"X20240305 17:04:09", "I2024030 17:04:09", "I20240305 17:04:0", " I20240305 17:04:09",
        "I20241305 17:04:09", "I20240230 17:04:09", "I20240305 24:04:09", ""})
    EXPECT_EQ(logTime(bad), 0) << bad;
  EXPECT_NE(logTime("I20240229 00:00:00"), 0);  // a leap day
  ::unsetenv("TZ");
  ::tzset();
}

// The last line is passed on although it has no line feed: holding back an unfinished line is left
// to takeable.
TEST(SeratoLogChunk, OnlyAnchoredLinesInOrder) {
  std::string text =
      "a\n"
      "[Application] X hardware connecting\n"
      "nothing here\n"
      "Invalid ACI message ID in identifier: q\n"
      "MIDI Device Connected: z";
  std::vector<std::string> seen;
  candidates(text, [&](std::string_view l) { seen.emplace_back(l); });
  EXPECT_EQ(seen, (std::vector<std::string>{"[Application] X hardware connecting",
                                            "Invalid ACI message ID in identifier: q",
                                            "MIDI Device Connected: z"}));
}

// The result counts the bytes up to and including the last line feed, 2 in the first case. The
// rest must wait, since the pair rule reads to the end of the line and would report "tarn" for a
// half-written "tarnwick-helper".
TEST(SeratoLogChunk, TakesWholeLinesOnly) {
  EXPECT_EQ(takeable("a\nPair: tarn", false), 2u);
  EXPECT_EQ(takeable("Pair: tarn", false), 0u);
  EXPECT_EQ(takeable("xxxx", true), 4u);  // a full chunk without a line end: taken as it is
  EXPECT_EQ(takeable("a\nb\n", true), 4u);
}

// Here one line can yield several names. A name may not cross a line feed, so the second line
// gives nothing. The closing phrase needs a space before it: C is followed by a tab, so its name
// runs on to the next such phrase.
TEST(SeratoLogChunk, EveryHardwareNameOfAFile) {
  std::vector<std::string> names;
  hardwareNames(
      "[Application] A hardware connecting [Application] B hardware connecting\n"
      "[Application] \n hardware connecting\n[Application] C\thardware connecting x "
      "hardware connecting",
      [&](std::string n) { names.push_back(std::move(n)); });
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C\thardware connecting x"}));
}

}  // namespace
}  // namespace marovek::SeratoLog

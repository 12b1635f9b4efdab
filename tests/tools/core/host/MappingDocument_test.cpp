/*
 * Builds the mapping document under several settings and checks the text that buildXml returns.
 * Some tests split it with mappingEntries and compare counts, channel order or single entries;
 * others read the raw text for layout, or pin each byte with SHA-256 sums. Several loop over one
 * shared list of variants. The last test hands the documents to xmllint as a child process, so
 * /usr/bin/xmllint must be present.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/tools/core/host/MappingEntries.h"
#include "tools/core/host/Mapping.h"

extern char** environ;

namespace marovek {
namespace {

using Mapping::buildXml;
using Mapping::Groups;
using Mapping::JUMP_SIZE;
using Mapping::JumpSize;
using test::mappingEntries;
using test::MappingEntry;

Groups withTest() {
  Groups g;
  g.test = true;
  return g;
}

// The flags have to be cleared by hand, as a default Groups switches entries on: without a jump
// size it gives 125 per deck, against 52 for this one.
Groups allOff() { return {false, false, false, false, false, false}; }

// The name is more than a label: the checksum test looks up its golden sum by it, so it must match
// a key there.
struct Variant {
  const char* name;
  // Without a value the two jump entries per deck drop out: 127 becomes 125.
  std::optional<JumpSize> jump;
  Groups groups;
};

// Built on the first call and shared after that. A new variant also needs a golden checksum, or
// golden.at throws.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"defaults", JUMP_SIZE, Groups()},
      {"test", JUMP_SIZE, withTest()},
      {"bare", std::nullopt, allOff()},
  };
  return all;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

// Exit status of xmllint --noout on the text, or -1 when it could not be run. Its complaints
// go to the test's output unless quiet.
int xmllint(const std::string& doc, bool quiet = false) {
  std::string path = testing::TempDir() + "mapping-XXXXXX";
  // mkstemp fills in the X's in place, so path must be writable; afterwards it holds the real name
  // for the child and for unlink.
  const int fd = mkstemp(path.data());
  if (fd < 0) return -1;
  const bool written = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
  close(fd);
  int status = -1;
  if (written) {
    char* argv[] = {const_cast<char*>("/usr/bin/xmllint"), const_cast<char*>("--noout"),
                    path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is opened on /dev/null in the child alone; the test's own stderr stays as it
    // is.
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The order matters: pid is valid only after a successful spawn, and status can be decoded
    // only once waitpid has filled it.
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      status = WEXITSTATUS(status);
    } else {
      // waitpid may have stored the raw status of a child killed by a signal, so -1 is put back.
      status = -1;
    }
  }
  unlink(path.c_str());
  return status;
}

// The four decks share one count and channel 13 has its own, so total is 4 * perDeck + global: the
// defaults give 4 * 127 + 125 = 633.
TEST(MappingDocument, EntryCountsPerChannelFollowTheGroups) {
  struct Case {
    const char* name;
    std::optional<JumpSize> jump;
    Groups groups;
    size_t perDeck;
    size_t global;
    size_t total;
  };
  const auto off = [](bool Groups::*flag) {
    Groups g;
    g.*flag = false;
    return g;
  };
  const Case cases[] = {
      {"defaults", JUMP_SIZE, Groups(), 127, 125, 633},
      {"test", JUMP_SIZE, withTest(), 128, 125, 637},
      {"all off, no jump size", std::nullopt, allOff(), 52, 117, 325},
      {"no jump size", std::nullopt, Groups(), 125, 125, 625},
      {"cue off", JUMP_SIZE, off(&Groups::cue), 126, 125, 629},
      {"pitch off", JUMP_SIZE, off(&Groups::pitch), 102, 125, 533},
      {"loop off", JUMP_SIZE, off(&Groups::loop), 85, 125, 465},
      {"nudge off", JUMP_SIZE, off(&Groups::nudge), 125, 125, 625},
      {"library off", JUMP_SIZE, off(&Groups::library), 124, 117, 613},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MappingEntry> entries = mappingEntries(buildXml(c.jump, c.groups));
    std::map<int, size_t> perChannel;
    for (const MappingEntry& e : entries) ++perChannel[e.channel];
    EXPECT_EQ(entries.size(), c.total);
    // Comparing the whole map also catches entries on a stray channel, such as the -1 left when
    // the attribute is absent.
    EXPECT_EQ(
        perChannel,
        (std::map<int, size_t>{
            {9, c.perDeck}, {11, c.perDeck}, {13, c.global}, {14, c.perDeck}, {15, c.perDeck}}));
  }
}

TEST(MappingDocument, DecksComeInChannelOrderThenTheGlobalSection) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    std::vector<int> runs;
    for (const MappingEntry& e : mappingEntries(buildXml(v.jump, v.groups))) {
      // Records a channel only when it changes: 14, 14, 15 becomes 14, 15. A deck split in two
      // would show up twice.
      if (runs.empty() || runs.back() != e.channel) runs.push_back(e.channel);
    }
    EXPECT_EQ(runs, (std::vector<int>{14, 15, 11, 9, 13}));
  }
}

TEST(MappingDocument, FramingAndIndentation) {
  // Indentation of each line kind, by the line's first tag.
  const std::vector<std::pair<std::string, size_t>> indents = {
      {"<control ", 4},      {"</control>", 4},      {"<userio ", 8}, {"</userio>", 8},
      {"<translation ", 16}, {"</translation>", 16}, {"<alias ", 20}, {"<curve ", 20},
  };
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string doc = buildXml(v.jump, v.groups);
    EXPECT_EQ(doc.rfind("<midi app=\" 4.0.10.213\">\n    <control channel=\"14\" ", 0), 0u);
    const std::string end = "    </control>\n</midi>\n";
    // Guards the subtraction below, which would wrap around for a text shorter than the ending.
    ASSERT_GE(doc.size(), end.size());
    EXPECT_EQ(doc.substr(doc.size() - end.size()), end);

    size_t lines = 0;
    size_t start = 0;
    while (start < doc.size()) {
      const size_t nl = doc.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "text after the last line feed";
      const std::string line = doc.substr(start, nl - start);
      start = nl + 1;
      ++lines;
      for (char ch : line) {
        // Bytes from 0x80 up fail whether char is signed or not. Tabs and carriage returns fail
        // too, so the indent below counts plain spaces.
        ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << "line " << lines << ": " << line;
      }
      const size_t indent = line.find_first_not_of(' ');
      ASSERT_NE(indent, std::string::npos) << "blank line " << lines;
      if (lines == 1 || line == "</midi>") {
        EXPECT_EQ(indent, 0u);
        continue;
      }
      size_t want = 12;  // control elements and their closing tags
      for (const auto& [tag, level] : indents) {
        // The opening tags in the table end in a space, so a longer element name with the same
        // start does not match and keeps the default 12.
        if (line.compare(indent, tag.size(), tag) == 0) want = level;
      }
      EXPECT_EQ(indent, want) << "line " << lines << ": " << line;
    }
  }
}

TEST(MappingDocument, PitchEntryHoldsPickupThenSliderInBothModes) {
  const struct {
    bool test;
    const char* dataType;
  } cases[] = {{false, "Absolute 7"}, {true, "Absolute 14"}};
  const int channels[] = {14, 15, 11, 9};
  for (const auto& c : cases) {
    Groups groups;
    groups.test = c.test;
    std::map<int, std::string> byChannel;
    for (const MappingEntry& e : mappingEntries(buildXml(JUMP_SIZE, groups))) {
      // Notes numbered 2 are passed over. A second match on a channel would replace the first, and
      // one on channel 13 would make the size 5.
      if (!e.note && e.number == 2) byChannel[e.channel] = e.text;
    }
    ASSERT_EQ(byChannel.size(), 4u);
    for (int d = 0; d < 4; ++d) {
      const std::string deck = std::to_string(d);
      const std::string want =
          "    <control channel=\"" + std::to_string(channels[d]) +
          "\" event_type=\"Control Change\" data_type=\"" + c.dataType +
          "\" control=\"2\">\n"
          "        <userio event=\"click\">\n"
          "            <per_deck_pitch_slider_pickup_position deck_set=\"Default\" deck_id=\"" +
          deck +
          "\" slot_id=\"2\">\n"
          "                <translation action_on=\"any\" behaviour=\"explicit\"/>\n"
          "            </per_deck_pitch_slider_pickup_position>\n"
          "            <pitch_slider deck_set=\"Default\" deck_id=\"" +
          deck +
          "\" slot_id=\"0\">\n"
          "                <translation action_on=\"any\" behaviour=\"explicit\"/>\n"
          "            </pitch_slider>\n"
          "        </userio>\n"
          "    </control>";
      EXPECT_EQ(byChannel[channels[d]], want) << "test " << c.test << ", deck " << d;
    }
  }
}

// Checksums of documents checked by hand entry kind by entry kind; any change to the bytes
// Serato receives must show up here.
TEST(MappingDocument, SameBytesEveryRunAndGoldenChecksums) {
  const std::map<std::string, std::string> golden = {
      {"defaults", "ced6e9d828be59b8605f7afd487993fb33ab6fef929bc235d6957974a5cfe400"},
      {"test", "6af652d3f57447e01564f24d220f021cc0e562cac6785c6c64958778f479890a"},
      {"bare", "fff3fe31434660081c7ce1f2700a2360a684d8bb5d65dd8f2a67a92f184754ff"},
  };
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string first = buildXml(v.jump, v.groups);
    // Output that depended on state kept between calls would differ here.
    EXPECT_EQ(buildXml(v.jump, v.groups), first);
    EXPECT_EQ(sha256Hex(first), golden.at(v.name));
  }
  EXPECT_EQ(buildXml(), buildXml(JUMP_SIZE, Groups()));
}

// No schema is given, so this checks well-formedness. A result of -1, when xmllint cannot be run,
// fails the test rather than skipping it.
TEST(MappingDocument, XmllintAcceptsTheDocument) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(xmllint(buildXml(v.jump, v.groups)), 0);
  }
  // The check itself must be able to fail.
  EXPECT_EQ(xmllint("<midi app=\"x\">\n    <control>\n</midi>\n", true), 1);
}

}  // namespace
}  // namespace marovek

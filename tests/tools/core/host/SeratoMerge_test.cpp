// The mapping merged into Serato's live mapping: what the merge keeps, when it writes, the
// consent road, the backups, and the failures that must neither repeat nor destroy.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include "platform/Preferences.h"
#include "tests/tools/core/host/HostFixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

std::string control(const std::string& channel, const std::string& id) {
  return "<control channel=\"" + channel + "\" event_type=\"Note On\" control=\"" + id +
         "\">\n        <userio event=\"click\"/>\n    </control>";
}

std::string userDoc(const std::vector<std::string>& controls) {
  std::string doc = "<midi app=\"user\">\n";
  for (const auto& c : controls) doc += "  " + c + "\n";
  return doc + "</midi>\n";
}

std::string backups() {
  std::string out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(SeratoHost::BACKUP_DIR(), ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += n + "|";
  return out;
}

size_t backupCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(SeratoHost::BACKUP_DIR(), ec);
       !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

const char* SUCCESS = "маппинг «KQ iPhone» положен в Serato";

class Merge : public HostFixture {};

TEST_F(Merge, UserControlsOnOtherChannelsStayAheadOfOurs) {
  seratoFolders();
  const std::string old = userDoc({control("1", "5"), control("9", "36"), control("16", "7")});
  spit(SeratoHost::AUTO_SAVE(), old);
  startHost();

  const std::string now = slurp(SeratoHost::AUTO_SAVE());
  auto all = SeratoHost::controls(now);
  ASSERT_EQ(all.size(), 635u);
  EXPECT_EQ(SeratoHost::channel(all[0]), 1);
  EXPECT_EQ(SeratoHost::channel(all[1]), 16);
  EXPECT_EQ(SeratoHost::channel(all[2]), 14);
  EXPECT_EQ(count("маппинг «KQ iPhone» положен в Serato вместе с 2 привязками пользователя (1 "
                  "привязок на наших каналах 9, 11–15 заменены) — подхватится при запуске"),
            1u);
  JS status = get("GET", "/status");
  EXPECT_EQ((*status["mapping"]).text(),
            R"({"installed":true,"consent":true,"theirs":2,"conflicts":0})");
  EXPECT_EQ((*get("GET", "/controllers")["seratoChannels"]).text(), "[1,9,11,13,14,15,16]");
  EXPECT_EQ(Preferences("com.serato.seratodj").text("midi_preset_loaded_id"), "KQ iPhone");
  // One backup, holding the old bytes.
  ASSERT_EQ(backupCount(), 1u);
  EXPECT_EQ(slurp(SeratoHost::BACKUP_DIR() + "AUTO_SAVE 2023-11-14-22-13-20.xml"), old);
  // The mapping file itself sits beside it.
  EXPECT_EQ(slurp(SeratoHost::XML_DIR() + "KQ iPhone.xml"), host->MAPPING_XML);

  // Closed Serato: every process tick checks again, and finds nothing to do.
  advance(30s);
  EXPECT_EQ(countPrefix(SUCCESS), 1u);
  EXPECT_EQ(backupCount(), 1u);
}

TEST_F(Merge, Table) {
  makeHost();
  const std::string& ours = host->MAPPING_XML;
  // Only our channels: our document, byte for byte.
  auto m = host->merged(userDoc({control("9", "1"), control("11", "2"), control("15", "3")}));
  EXPECT_EQ(m.xml, ours);
  EXPECT_EQ(m.theirs, 0);
  EXPECT_EQ(m.conflicts, 3);
  // A control without a channel is the user's.
  std::string bare = "<control event_type=\"Note On\">\n</control>";
  m = host->merged(userDoc({bare}));
  EXPECT_EQ(m.theirs, 1);
  // It comes first, after the indentation our first control had.
  EXPECT_EQ(m.xml.substr(ours.find("<control") - 4, bare.size() + 8), "        " + bare);
  // Merging a merge changes nothing.
  auto twice = host->merged(m.xml);
  EXPECT_EQ(twice.xml, m.xml);
  EXPECT_EQ(twice.theirs, 1);
  // Empty and junk documents are ours alone.
  EXPECT_EQ(host->merged("").xml, ours);
  EXPECT_EQ(host->merged("<control").xml, ours);
  // The parsers: "<control" at a word boundary; the channel attribute anywhere in the control.
  EXPECT_TRUE(SeratoHost::controls("<controls>x</control>").empty());
  EXPECT_EQ(SeratoHost::channel("<control event=\"x\" channel=\"7\">"), 7);
  EXPECT_EQ(SeratoHost::channel("<control channel=\"\" channel=\"8\">"), 8);
  EXPECT_EQ(SeratoHost::channel("<control channel=\"99999999999\">"), std::nullopt);
}

TEST_F(Merge, ListenedChannelsFollowTheFileTime) {
  seratoFolders();
  makeHost();
  EXPECT_TRUE(host->seratoListens().empty());
  spit(SeratoHost::AUTO_SAVE(), userDoc({control("13", "1"), control("13", "2"), control("1", "3"),
                                         "<control event_type=\"x\" channel=\"4\"></control>"}));
  EXPECT_EQ(host->seratoListens(), (std::vector<int>{1, 13}));
}

TEST_F(Merge, ElevenBackupsLeaveTen) {
  seratoFolders();
  fs::create_directories(SeratoHost::BACKUP_DIR());
  for (int i = 0; i < 11; ++i)
    spit(SeratoHost::BACKUP_DIR() + "AUTO_SAVE 2023-01-" + (i < 9 ? "0" : "") +
             std::to_string(i + 1) + "-00-00-00.xml",
         "old");
  spit(SeratoHost::BACKUP_DIR() + "zzz.xml", "keep");
  spit(SeratoHost::AUTO_SAVE(), userDoc({control("2", "1")}));
  startHost();
  EXPECT_EQ(backups(),
            "AUTO_SAVE 2023-01-04-00-00-00.xml|AUTO_SAVE 2023-01-05-00-00-00.xml|AUTO_SAVE "
            "2023-01-06-00-00-00.xml|AUTO_SAVE 2023-01-07-00-00-00.xml|AUTO_SAVE "
            "2023-01-08-00-00-00.xml|AUTO_SAVE 2023-01-09-00-00-00.xml|AUTO_SAVE "
            "2023-01-10-00-00-00.xml|AUTO_SAVE 2023-01-11-00-00-00.xml|AUTO_SAVE "
            "2023-11-14-22-13-20.xml|zzz.xml|");
}

TEST_F(Merge, WaitsWhileSeratoRuns) {
  seratoFolders();
  const std::string old = userDoc({control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  startSerato();
  startHost();
  EXPECT_TRUE(host->wasRunning);
  advance(30s);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_EQ(countPrefix(SUCCESS), 0u);

  // Serato quits between two ticks (at 30 s and 33 s of the host's life).
  ASSERT_TRUE(sim.quit());
  advance(3s);  // the tick that sees it gone
  EXPECT_FALSE(host->wasRunning);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  advance(2999ms);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  advance(1ms);  // the next tick: Serato is still closed
  EXPECT_NE(slurp(SeratoHost::AUTO_SAVE()), old);
  advance(10s);  // the delayed merge finds it in place
  EXPECT_EQ(countPrefix(SUCCESS), 1u);
}

TEST_F(Merge, UnderTheAppOnlyAfterConsent) {
  ::setenv("MAROVEK_APP", "1", 1);
  seratoFolders();
  const std::string old = userDoc({control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  startHost();
  ::unsetenv("MAROVEK_APP");
  EXPECT_FALSE(host->consent);
  advance(30s);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_FALSE(fs::exists(SeratoHost::CONSENT_FILE()));
  // The status still tells what a merge would do.
  EXPECT_EQ((*get("GET", "/status")["mapping"]).text(),
            R"({"installed":false,"consent":false,"theirs":1,"conflicts":0})");

  EXPECT_EQ(get("POST", "/mapping/allow").text(), R"({"ok":true})");
  EXPECT_TRUE(std::regex_match(slurp(SeratoHost::CONSENT_FILE()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_NE(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_EQ(countPrefix(SUCCESS), 1u);
  EXPECT_EQ(get("POST", "/mapping/allow").text(), R"({"ok":true})");
  EXPECT_EQ(countPrefix(SUCCESS), 1u);
}

TEST_F(Merge, WithoutSeratosFolderNothingHappens) {
  startHost();
  advance(60s);
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(fs::exists(home + "/Music"));
  EXPECT_FALSE(fs::exists(Preferences::path("com.serato.seratodj")));
}

TEST_F(Merge, AFailedWriteIsReportedOnceAndNotRepeated) {
  seratoFolders();
  const std::string old = userDoc({control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  // Files may grow to a few kilobytes: the backup fits, the merged mapping does not.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  startHost();
  advance(60s);
  ::setrlimit(RLIMIT_FSIZE, &was);
  EXPECT_EQ(countPrefix("маппинг: не записан ("), 1u);
  EXPECT_EQ(countPrefix(SUCCESS), 0u);
  EXPECT_LE(backupCount(), 1u);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_FALSE(fs::exists(Preferences::path("com.serato.seratodj")));

  // A change of the file, or consent, tries again.
  host->allowMapping();
  EXPECT_EQ(countPrefix(SUCCESS), 1u);
}

TEST_F(Merge, AnUnreadableFileIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::string bad = userDoc({control("1", "\xFF\xFE")});
  const std::vector<Case> cases = {
      {"not UTF-8", [&] { spit(SeratoHost::AUTO_SAVE(), bad); }},
      {"a folder", [&] { fs::create_directories(SeratoHost::AUTO_SAVE()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(home + "/Music", ec);
    seratoFolders();
    c.make();
    logs.clear();
    host.reset();
    startHost();
    advance(60s);
    EXPECT_EQ(countPrefix("маппинг: AUTO_SAVE.xml не прочитан ("), 1u);
    EXPECT_EQ(countPrefix(SUCCESS), 0u);
    EXPECT_FALSE(fs::exists(SeratoHost::BACKUP_DIR()));
    if (fs::is_regular_file(SeratoHost::AUTO_SAVE())) {
      EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), bad);
    }
  }
}

TEST_F(Merge, WithoutItsBackupTheFileIsLeftAndTheRouteSaysWhy) {
  ::setenv("MAROVEK_APP", "1", 1);
  seratoFolders();
  const std::string old = userDoc({control("9", "36"), control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  // A plain file where the backup folder should be.
  std::string folder = SeratoHost::BACKUP_DIR();
  folder.pop_back();
  spit(folder, "not a folder");
  startHost();
  ::unsetenv("MAROVEK_APP");

  const JS reply = get("POST", "/mapping/allow");
  EXPECT_EQ(reply["ok"] ? reply["ok"]->text() : "-", "false") << reply.text();
  const JS* error = reply["error"];
  ASSERT_TRUE(error && error->string()) << reply.text();
  EXPECT_TRUE(error->string()->starts_with("the backup of AUTO_SAVE.xml could not be saved ("))
      << *error->string();
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_EQ(slurp(folder), "not a folder");
  EXPECT_EQ(countPrefix("маппинг: резерв не сохранён ("), 1u);
  EXPECT_EQ(countPrefix(SUCCESS), 0u);
  // Nothing is written behind the route's back while the folder stays blocked.
  advance(30s);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);

  // Once the folder can be made, consent given again installs, the old text backed up first.
  fs::remove(folder);
  EXPECT_EQ(get("POST", "/mapping/allow").text(), R"({"ok":true})");
  EXPECT_NE(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_EQ(backupCount(), 1u);
}

TEST_F(Merge, ConsentThatCannotBeSavedIsNotTaken) {
  ::setenv("MAROVEK_APP", "1", 1);
  seratoFolders();
  const std::string old = userDoc({control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  startHost();
  ::unsetenv("MAROVEK_APP");
  // A plain file where the support folder should be: the marker cannot be written.
  fs::remove_all(Support::dir());
  spit(Support::dir(), "x");
  const JS reply = get("POST", "/mapping/allow");
  fs::remove(Support::dir());
  fs::create_directories(Support::dir());
  EXPECT_EQ(reply["ok"] ? reply["ok"]->text() : "-", "false") << reply.text();
  EXPECT_TRUE(reply["error"] && reply["error"]->string() && !reply["error"]->string()->empty())
      << reply.text();
  EXPECT_FALSE(host->consent);
  EXPECT_EQ(slurp(SeratoHost::AUTO_SAVE()), old);
  EXPECT_EQ(countPrefix("маппинг: согласие не сохранено ("), 1u);
}

TEST_F(Merge, TheWriteReplacesTheFileWholeAndKeepsItsMode) {
  seratoFolders();
  spit(SeratoHost::AUTO_SAVE(), userDoc({control("1", "5")}));
  ::chmod(SeratoHost::AUTO_SAVE().c_str(), 0600);
  struct stat before {};
  ::stat(SeratoHost::AUTO_SAVE().c_str(), &before);
  startHost();
  struct stat after {};
  ::stat(SeratoHost::AUTO_SAVE().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

TEST_F(Merge, RepeatedFailuresKeepOlderBackups) {
  // The same old text is backed up once, however often the merge is tried.
  seratoFolders();
  const std::string old = userDoc({control("1", "5")});
  spit(SeratoHost::AUTO_SAVE(), old);
  makeHost();
  for (int i = 0; i < 12; ++i) {
    host->failed = {};
    host->autoSeen.reset();
    spit(SeratoHost::AUTO_SAVE(), old);
    host->syncMapping();
    advance(1s);
  }
  EXPECT_EQ(backupCount(), 1u);
}

}  // namespace
}  // namespace marovek::test

namespace marovek::test {
namespace {

class DeviceRoutes : public HostFixture {};

// Without the Wi-Fi link there are no phones: nothing to approve, and nothing can be forgotten, as
// the trusted list is the link's to write; the app is told so rather than told it is done.
TEST_F(DeviceRoutes, WithoutTheLink) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"GET", "/devices"}, R"({"devices":[]})"},
      {{"POST", "/devices/connect"}, R"({"ok":false})"},
      {{"POST", "/devices/remove"}, R"({"ok":false,"error":"Wi-Fi is off"})"},
      {{"POST", "/mapping/allow"}, R"({"ok":true})"},  // and no host either
  };
  for (const auto& [request, body] : cases)
    EXPECT_EQ(get(request.first, request.second).text(), body) << request.second;
}

}  // namespace
}  // namespace marovek::test

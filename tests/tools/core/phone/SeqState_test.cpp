/*
 * Checks the step sequencer's bank: how pattern text is normalised, turned into the object that is
 * played, edited, sent to the phones and saved. The first tests call static functions directly.
 * The SeqTest ones load a bank with seqLoad, change it by edit, toggle or upload, advance the
 * clock past the 500 ms save delay or RETRY_MS, and compare the bank in memory with the file and
 * the messages in sent. What seqLoad finds matters later: no file, a readable one and an
 * unreadable one lead to different handling of uploads and saves.
 */
#include "tools/core/phone/SeqState.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "shared/Base64.h"
#include "tests/JsText.h"
#include "tests/tools/core/sampler/Fixture.h"
#include "tools/core/phone/PhoneMessage.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// A pattern's text has 128 digits, 16 steps for each of 8 tracks, so step s of track t sits at t *
// 16 + s. head must not be longer than 128, or the unsigned difference wraps.
std::string steps(std::string head) { return head + std::string(128 - head.size(), '0'); }

TEST(SeqStateCleanPat, NormalisesEachMember) {
  const std::string s1 = R"("s":"1")";
  struct Case {
    std::string in, out;  // out "-": no pattern
  };
  // A missing or zero l gives 16, 40 is held to 16 and -5 to 1. A single number as sh counts for
  // eight tracks and stops at 100; in a list, text, negative and absent entries become 0. Capital
  // digits are not kept: "ABCDEF" leaves no pattern, and the mask "000F" leaves no mk.
  const std::vector<Case> cases = {
      {"{" + s1 + "}", R"({"s":")" + steps("1") + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})"},
      {"{" + s1 + R"(,"l":0,"sh":150})",
       R"({"s":")" + steps("1") + R"(","l":16,"sh":[100,100,100,100,100,100,100,100]})"},
      {"{" + s1 + R"(,"l":40,"sh":[10,"x",-4]})",
       R"({"s":")" + steps("1") + R"(","l":16,"sh":[10,0,0,0,0,0,0,0]})"},
      {"{" + s1 + R"(,"l":-5,"mk":"0003"})", R"({"s":")" + steps("1") +
                                                 R"(","l":1,"sh":[0,0,0,0,0,0,0,0],"mk":")" +
                                                 steps("0003") + R"("})"},
      {"{" + s1 + R"(,"mk":"000F"})",
       R"({"s":")" + steps("1") + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})"},
      // Emptiness is judged before the cut: a digit past 128 keeps a silent pattern.
      {R"({"s":")" + std::string(199, '0') + R"(1"})",
       R"({"s":")" + steps("") + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})"},
      {R"({"s":"ABCDEF"})", "-"},
      {R"({"s":"0000"})", "-"},
      {"null", "-"},
  };
  for (const auto& c : cases) {
    JS in = parseJs(c.in);
    auto out = SeqState::cleanPat(&in);
    EXPECT_EQ(out ? out->text() : "-", c.out) << c.in;
  }
  EXPECT_FALSE(SeqState::cleanPat(nullptr));
}

TEST(SeqStateSeqObject, StepsLoopShuffleVolumeSolo) {
  JS o = parseJs(R"({"s":"7dFx000003","mk":"0005","l":0,"sh":[50,150,-3],"m":5,"so":3,)"
               R"("v":[100,50,0,200,-1,10,20,30]})");
  JS seq = SeqState::seqObject(o);
  const auto& t0 = *(*seq["tracks"]->array())[0].array();
  // A digit holds four bits: 1 plays, 2 accents, and the upper two plus one give sub. 7 is 0111,
  // so on, accent and 1 + 1 = 2; d is 1101, so on, no accent and 3 + 1 = 4.
  EXPECT_EQ(t0[0].text(), R"({"on":true,"accent":true,"sub":2,"mask":0})");
  EXPECT_EQ(t0[1].text(), R"({"on":true,"accent":false,"sub":4,"mask":0})");
  EXPECT_EQ(t0[2].text(), R"({"on":true,"accent":true,"sub":4,"mask":0})");
  EXPECT_EQ(t0[3].text(), R"({"on":false,"accent":false,"sub":1,"mask":5})");
  EXPECT_EQ(t0[9].text(), R"({"on":true,"accent":true,"sub":1,"mask":0})");
  EXPECT_EQ((*(*seq["tracks"]->array())[7].array())[15].text(),
            R"({"on":false,"accent":false,"sub":1,"mask":0})");
  EXPECT_EQ(seq["lastStep"]->text(), "16");
  EXPECT_EQ(seq["shuffle"]->text(), "[0.5,1,0,0,0,0,0,0]");
  // Bit t of m mutes track t: 5 is binary 101, so tracks 0 and 2.
  EXPECT_EQ(seq["muted"]->text(), "[true,false,true,false,false,false,false,false]");
  EXPECT_EQ(seq["solo"]->text(), "3");
  // Volumes are held to 0 to 100 and divided by 100, so 200 gives 1 and -1 gives 0.
  EXPECT_EQ(seq["volume"]->text(), "[1,0.5,0,1,0,0.1,0.2,0.3]");

  struct Case {
    std::string in, key, out;
  };
  // A volume list one entry short of eight gives null, as does a solo track outside 0 to 7. l is
  // held to 1 to 16.
  const std::vector<Case> cases = {
      {R"({"sh":30})", "shuffle", "[0.3,0.3,0.3,0.3,0.3,0.3,0.3,0.3]"},
      {R"({"v":[1,2,3,4,5,6,7]})", "volume", "null"},
      {R"({"so":8})", "solo", "null"},
      {R"({"so":-1})", "solo", "null"},
      {R"({"l":99})", "lastStep", "16"},
      {R"({"l":-2})", "lastStep", "1"},
      {R"({})", "lastStep", "16"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SeqState::seqObject(parseJs(c.in))[c.key]->text(), c.out) << c.in;
}

TEST(SeqStateBarWait, TimeToTheNextBarLine) {
  // Bars have four beats: from beat 13.5 the next line is 16, which leaves 2.5 beats of 60000 /
  // 128 ms. A beat on a line waits 0, and -0.5 leads to the line at 0, half a beat of 500 ms.
  EXPECT_DOUBLE_EQ(SeqState::barWait(13.5, 128), 2.5 * 60000 / 128);
  EXPECT_DOUBLE_EQ(SeqState::barWait(12, 128), 0);
  EXPECT_DOUBLE_EQ(SeqState::barWait(-0.5, 120), 250);
}

class SeqTest : public CoreTest {
 protected:
  SeqState& seq() { return *core->seq; }
  // The banks sent to the phones so far.
  std::vector<std::string> banks() const {
    std::vector<std::string> out;
    // Byte 3 is the message kind and the Base64 text starts at byte 4; the size check keeps these
    // reads inside the message.
    for (const auto& b : sent)
      if (b.size() > 4 && b[3] == 0x05)
        out.push_back(*Base64::decode(std::string(b.begin() + 4, b.end())));
    return out;
  }
  void load(const std::string& file) {
    std::filesystem::create_directories(Support::dir());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // seqLoad reads it.
    std::ofstream(SeqState::file()) << file;
    seq().seqLoad();
  }
};

TEST_F(SeqTest, EditsAreSavedHalfASecondAfterTheLastAndAnIdenticalOneIsNotResent) {
  seq().seqLoad();
  EXPECT_TRUE(seq().fresh);
  // Odd values are brought into range: m keeps its low eight bits, 257 to 1; a null so becomes 0;
  // volumes stop at 100.
  JS edit = parseJs(R"({"i":2,"s":"1","m":257,"so":null,"v":[1,2,3,4,5,6,7,150]})");
  seq().seqEdit(edit);
  clock.advance(300ms);
  // The same edit sends nothing new but restarts the delay: made at 300 ms, it moves the save to
  // 800 ms.
  seq().seqEdit(edit);
  clock.advance(499ms);
  EXPECT_FALSE(std::filesystem::exists(SeqState::file()));
  clock.advance(1ms);
  const std::string saved = readFile(SeqState::file());
  EXPECT_EQ(saved, seq().bank.text());
  JS bank = parseJs(saved);
  EXPECT_EQ(bank["cur"]->text(), "2");
  EXPECT_EQ(bank["m"]->text(), "1");
  EXPECT_EQ(bank["so"]->text(), "0");
  EXPECT_EQ(bank["v"]->text(), "[1,2,3,4,5,6,7,100]");
  EXPECT_EQ((*bank["pats"]->array())[2]["s"]->text(), "\"" + steps("1") + "\"");
  ASSERT_EQ(banks().size(), 1u);
  // The message is the saved bank with fresh added as its last member, hence the closing brace cut
  // off here.
  EXPECT_EQ(banks()[0], bank.text().substr(0, bank.text().size() - 1) + R"(,"fresh":false})");
}

TEST_F(SeqTest, EditIndexOutsideThePatternsGoesToTheCurrentOne) {
  load(R"({"cur":5,"pats":[],"m":0,"so":-1,"v":null})");
  // A fraction, a number outside 0 to 15, a string and null are no index, so the edit lands in
  // pattern 5 and cur stays.
  for (const char* i : {"3.5", "-1", "16", "\"2\"", "null"}) {
    seq().seqEdit(parseJs(std::string(R"({"s":"0","i":)") + i + "}"));
    EXPECT_EQ(seq().bank["cur"]->text(), "5") << i;
  }
  // An empty pattern is stored as null, and the bank holds sixteen entries.
  EXPECT_EQ(seq().bank["pats"]->array()->size(), 16u);
  EXPECT_TRUE((*seq().bank["pats"]->array())[5].isNull());
}

TEST_F(SeqTest, BankIndexFromAHandEditedFileStaysInsideTheBank) {
  // pats is null as well, so playing, toggling and editing have to cope without patterns. 1e300
  // fits no built-in integer and must be bounded before it is converted.
  for (const char* cur : {"99", "-7", "1e300", "\"x\"", "null"}) {
    load(std::string(R"({"cur":)") + cur + R"(,"pats":null})");
    EXPECT_EQ(SeqState::seqObject(seq().playObject())["lastStep"]->text(), "16");
    seq().seqToggle(0, 0);
    seq().seqEdit(parseJs(R"({"s":"1"})"));
    const auto& pats = *seq().bank["pats"]->array();
    EXPECT_EQ(pats.size(), 16u) << cur;
  }
}

TEST_F(SeqTest, ToggleFlipsOneStep) {
  load(R"({"cur":1,"pats":[null,{"s":")" + steps("32") + R"(","l":8,"sh":[],"mk":")" + steps("F") +
       R"("}]})");
  seq().seqToggle(0, 0);  // "3" plays: off, and its mask digit cleared
  seq().seqToggle(0, 1);  // "2" accent only: on
  seq().seqToggle(2, 0);
  seq().seqToggle(8, 0);   // outside the grid
  seq().seqToggle(0, 16);  // outside the grid
  const JS* p = seq().pat(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(jsStr((*p)["s"]).substr(0, 2), "01");
  EXPECT_EQ(jsStr((*p)["s"])[32], '1');
  EXPECT_EQ(jsStr((*p)["s"]).find_first_not_of('0', 33), std::string::npos);
  EXPECT_FALSE((*p)["mk"]);  // only the cleared digit was set
  EXPECT_EQ((*p)["l"]->text(), "8");

  load(R"({"cur":0})");
  seq().seqToggle(2, 0);
  EXPECT_EQ(seq().pat(0)->text(), R"({"s":")" + steps(std::string(32, '0') + "1") +
                                      R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})");
}

TEST_F(SeqTest, OnlyTheFirstUploadOfAMadeUpBankIsTaken) {
  seq().seqLoad();
  // cur 40 is held to 15, solo 9 is no track and becomes -1, and a volume list of one entry
  // becomes null.
  seq().seqUpload(parseJs(R"({"cur":40,"pats":[{"s":"1"},{"s":"0"}],"m":3,"so":9,"v":[1]})"));
  EXPECT_EQ(logs, (std::vector<std::string>{"STEP SEQ: банк паттернов получен с телефона"}));
  // The first upload ended the fresh state, so this one changes, logs and sends nothing.
  seq().seqUpload(parseJs(R"({"cur":1,"pats":[]})"));
  EXPECT_EQ(seq().bank["cur"]->text(), "15");
  EXPECT_EQ(seq().bank["so"]->text(), "-1");
  EXPECT_EQ(seq().bank["v"]->text(), "null");
  EXPECT_EQ(logs.size(), 1u);
  ASSERT_EQ(banks().size(), 1u);
  EXPECT_NE(banks()[0].find(R"("fresh":false)"), std::string::npos);

  // A bank read from the file takes no upload.
  load(R"({"cur":0})");
  // Cleared by hand so that the refusal below cannot come from touched; having read a file is
  // enough.
  seq().touched = false;
  seq().seqUpload(parseJs(R"({"cur":1,"pats":[]})"));
  EXPECT_EQ(seq().bank.text(), R"({"cur":0})");
}

// A save that fails is said once and stays pending: tried again a little later, and at quit.
// The file may be refused as a whole (no support folder can be made), or be one that could not
// be read at start: then the patterns it holds are there still once it is written.
TEST_F(SeqTest, AFailedSaveIsSaidOnceAndTriedAgainUntilWritten) {
  const std::string theirs = R"({"s":")" + steps("0005") + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})";
  struct Refusal {
    const char* what;
    std::function<void()> refuse, pass;
    std::string why;   // of the failed save
    std::string kept;  // pattern 3 once written
  };
  // One refusal puts a plain file where the support folder belongs, the other a directory where
  // the file belongs. In the second, pass also leaves a readable bank whose pattern 3 must outlive
  // the save.
  const std::vector<Refusal> refusals = {
      {"no support folder", [] { std::ofstream(Support::dir()) << "x"; },
       [] { std::filesystem::remove(Support::dir()); }, "", "null"},
      {"the file unread", [] { std::filesystem::create_directories(SeqState::file()); },
       [&] {
         std::filesystem::remove_all(SeqState::file());
         std::ofstream(SeqState::file()) << R"({"cur":0,"pats":[null,null,null,)" + theirs + "]}";
       },
       "stepseq.json could not be read (Is a directory) and is kept as it was", theirs},
  };
  auto failures = [&] {
    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.starts_with("STEP SEQ: не сохранил паттерны (");
    });
  };
  for (const auto& r : refusals) {
    for (bool atQuit : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (atQuit ? ", at quit" : ", later"));
      logs.clear();
      std::filesystem::remove_all(Support::dir());
      r.refuse();
      seq().seqLoad();
      seq().seqEdit(parseJs(R"({"s":"1"})"));
      clock.advance(500ms);
      ASSERT_EQ(failures(), 1) << ::testing::PrintToString(logs);
      if (!r.why.empty()) {
        EXPECT_NE(
            std::find(logs.begin(), logs.end(), "STEP SEQ: не сохранил паттерны (" + r.why + ")"),
            logs.end())
            << ::testing::PrintToString(logs);
      }
      // This retry fails as well, yet the count stays 1: the repeated failure is not logged.
      clock.advance(std::chrono::milliseconds(SeqState::RETRY_MS));
      EXPECT_EQ(failures(), 1);
      r.pass();
      if (atQuit)
        seq().flush();
      else
        clock.advance(std::chrono::milliseconds(SeqState::RETRY_MS));
      auto saved = JS::parse(readFile(SeqState::file()));
      ASSERT_TRUE(saved) << readFile(SeqState::file());
      EXPECT_EQ(jsStr((*(*saved)["pats"]->array())[0]["s"]).substr(0, 1), "1") << saved->text();
      EXPECT_EQ((*(*saved)["pats"]->array())[3].text(), r.kept) << saved->text();
      EXPECT_EQ(failures(), 1);
    }
  }
}

// With its file unreadable at start, every choice made meanwhile is a choice, also one that
// equals the made-up bank's value: a cleared pattern, pattern 0 picked, no track muted. Once
// the file reads, those stay and the file gives the rest, in memory, on disk, at the phones
// and at the Bridge.
TEST_F(SeqTest, ChoicesMadeWhileTheFileIsUnreadableOutliveItsReadingAgain) {
  const auto pattern = [](const std::string& s) {
    return R"({"s":")" + steps(s) + R"(","l":16,"sh":[0,0,0,0,0,0,0,0]})";
  };
  std::vector<JS> seqs;  // the patterns the Bridge was given
  seq().bridgeTo = [&](std::vector<JS::Pair> pairs) {
    for (auto& [key, value] : pairs)
      if (key == "seq") seqs.push_back(value);
  };
  std::filesystem::create_directories(SeqState::file());
  seq().seqLoad();
  seq().seqEdit(parseJs(R"({"i":0,"s":"1","m":1})"));
  seq().seqEdit(parseJs(R"({"i":0,"s":"0","m":1})"));  // pattern 0 cleared
  seq().seqEdit(parseJs(R"({"i":1,"s":"3","m":5,"so":2})"));
  // m and so are left out here, which sets them to 0 and -1; a missing v leaves the volumes alone.
  seq().seqEdit(parseJs(R"({"i":0,"s":"0"})"));  // pattern 0 picked, every track unmuted
  clock.advance(500ms);
  ASSERT_TRUE(std::filesystem::is_directory(SeqState::file()));

  std::filesystem::remove_all(SeqState::file());
  std::ofstream(SeqState::file()) << R"({"cur":5,"pats":[)" + pattern("1") + "," + pattern("7") +
                                         "," + pattern("9") +
                                         R"(],"m":3,"so":4,"v":[10,20,30,40,50,60,70,80]})";
  clock.advance(std::chrono::milliseconds(SeqState::RETRY_MS));
  // The edits win for cur, patterns 0 and 1, m and so, and the file's values for these give way.
  // Pattern 2 and v were not edited, so they come from the file.
  const std::string merged = R"({"cur":0,"pats":[null,)" + pattern("3") + "," + pattern("9") +
                             R"(,null,null,null,null,null,null,null,null,null,null,null,null,)"
                             R"(null],"m":0,"so":-1,"v":[10,20,30,40,50,60,70,80]})";
  EXPECT_EQ(seq().bank.text(), merged);
  EXPECT_EQ(readFile(SeqState::file()), merged);
  ASSERT_FALSE(banks().empty());
  EXPECT_EQ(banks().back(), merged.substr(0, merged.size() - 1) + R"(,"fresh":false})");
  ASSERT_FALSE(seqs.empty());
  const JS& playing = seqs.back();
  EXPECT_EQ((*(*playing["tracks"]->array())[0].array())[0]["on"]->text(), "false");
  EXPECT_EQ(playing["muted"]->text(), "[false,false,false,false,false,false,false,false]");
  EXPECT_EQ(playing["solo"]->text(), "null");
  EXPECT_EQ(playing["volume"]->text(), "[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8]");
}

TEST_F(SeqTest, RunLogsOnlyOnChange) {
  seq().master = 1;
  // A call that repeats the current state adds no line. master counts from 0 and the log from 1,
  // so 1 is "дека 2".
  seq().runSeq(true);
  seq().runSeq(true);
  seq().runSeq(false);
  seq().runSeq(false);
  EXPECT_EQ(logs,
            (std::vector<std::string>{"STEP SEQ: старт (дека 2)", "STEP SEQ: стоп (дека 2)"}));
}

}  // namespace
}  // namespace marovek::test

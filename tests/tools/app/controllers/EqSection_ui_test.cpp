#include "tools/app/controllers/EqSection.h"

#include <QButtonGroup>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <mutex>

#include "platform/Clock.h"
#include "shared/JS.h"
#include "tests/tools/app/controllers/UiTest.h"

namespace marovek::app::test {
namespace {

class EqSectionTest : public UiTest {
 protected:
  EqSectionTest() {
    api.accept("/eq/learn");
    api.accept("/eq/forget");
    api.route("/eq", [this](const FakeCoreApi::Request&) {
      std::lock_guard l(mu_);
      return FakeCoreApi::Answer{200, reply_};
    });
  }
  void reply(std::string body) {
    std::lock_guard l(mu_);
    reply_ = std::move(body);
  }
  // A reply with these sources and learning.
  static std::string status(const std::string& sources, const std::string& learning = "null",
                            const std::string& eq = "[null,null,null,null]") {
    return R"({"sources":)" + sources + R"(,"learned":[],"learning":)" + learning +
           R"(,"eq":)" + eq + "}";
  }
  // One poll: 300 ms on, the load and its tick.
  void poll(EqSection& view) { turn(EqSection::PAUSE, view.poll); }
  // Stops sent so far (requests made together may arrive in any order).
  size_t stops() const {
    auto l = learns();
    return static_cast<size_t>(std::count(l.begin(), l.end(), "name=&deck=0&band=0"));
  }
  std::vector<std::string> learns() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests("/eq/learn")) out.push_back(r.target.substr(10));
    return out;
  }
  void show(EqSection& s) {
    s.show();
    ASSERT_TRUE(until([&] { return s.poll.completed() >= 1; }));
  }
  std::vector<std::string> rows(EqSection& s) {
    std::vector<std::string> out;
    for (auto* row : s.rows->findChildren<QWidget*>("source")) {
      if (!row->isVisible() && row->parent() != s.rows) continue;
      std::string r = row->findChild<QLabel*>("name")->text().toStdString() + "|" +
                      row->findChild<QLabel*>("state")->text().toStdString();
      for (auto* b : row->findChildren<QPushButton*>())
        r += "|" + b->text().toStdString() + (b->isEnabled() ? "" : "(off)");
      out.push_back(r);
    }
    return out;
  }

  std::mutex mu_;
  std::string reply_ = "null";
};

TEST_F(EqSectionTest, ProfilesMetersAndANullReply) {
  reply(status(R"([{"name":"Mixer «A» &","profile":"learned"},{"name":"DJM","profile":"djm"},)"
               R"({"name":"X"}])",
               "null", R"([[0.5,-1,7],null,[0.1],[0,1,0.25]])"));
  EqSection s(HttpClient(api.port));
  show(s);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"Mixer «A» &|learned|Forget|Learn again",
                                               "DJM|built in|Learn again", "X|not known|Learn EQ"}));
  // Decks 1 and 4 have readings; deck 3's entry of one number shows no row.
  auto meters = s.meters->findChildren<QWidget*>("meter");
  ASSERT_EQ(meters.size(), 2u);
  std::vector<int> values;
  for (auto* bar : meters[0]->findChildren<QProgressBar*>()) values.push_back(bar->value());
  EXPECT_EQ(values, (std::vector<int>{500, 0, 1000}));  // clamped to 0–1

  // The core without a watcher answers null: nothing changes, polling goes on.
  reply("null");
  poll(s);
  poll(s);
  EXPECT_EQ(rows(s).size(), 3u);
  EXPECT_EQ(s.meters->findChildren<QWidget*>("meter").size(), 2u);
  EXPECT_EQ(count("/eq"), 3u);

  // Forget: the name encoded; the row changes only with the next load.
  s.rows->findChild<QPushButton*>("forget")->click();
  ASSERT_TRUE(until([&] { return count("/eq/forget") == 1; }));
  EXPECT_EQ(api.requests("/eq/forget")[0].target, "/eq/forget?name=Mixer%20%C2%ABA%C2%BB%20%26");
  reply(status(R"([{"name":"Mixer «A» &","profile":null}])"));
  poll(s);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"Mixer «A» &|not known|Learn EQ"}));
  EXPECT_TRUE(s.meters->findChildren<QWidget*>("meter").empty());
}

TEST_F(EqSectionTest, TheWizardWalksTheKnobs) {
  reply(status(R"([{"name":"Mix «1»"}])"));
  EqSection s(HttpClient(api.port));
  show(s);
  for (int decks : {2, 4}) {
    api.clear();
    s.decks = decks;
    s.startWizard("Mix «1»");
    std::vector<std::string> prompts{s.prompt().toStdString()};
    EXPECT_EQ(rows(s), std::vector<std::string>{"Mix «1»|not known|Learn EQ(off)"});
    size_t requests = 1;
    while (s.wizard) {
      // Each request in before the next, so their order is the order they were sent in.
      ASSERT_TRUE(until([&] { return learns().size() == requests; }));
      // The core has taken the request and is learning: nothing moves.
      reply(status(R"([{"name":"Mix «1»"}])", R"({"source":"Mix «1»","deck":0,"band":0})"));
      poll(s);
      // The learn has ended: the wizard moves on at the first load more than a second after
      // the request, and not before.
      reply(status(R"([{"name":"Mix «1»"}])"));
      int step = s.step;
      double asked = s.askedAt;
      for (int n = 0; s.step == step && n < 10; ++n) {
        bool late = hrMs() + 300 - asked > 1000;
        poll(s);
        EXPECT_EQ(s.step != step, late) << step;
      }
      ++requests;
      if (s.wizard) prompts.push_back(s.prompt().toStdString());
    }
    std::vector<std::string> want, sent;
    for (int k = 0; k < decks * 3; ++k) {
      want.push_back("Turn DECK " + std::to_string(k / 3 + 1) + " " + EqSection::bands[k % 3] +
                     " on \u00ABMix \u00AB1\u00BB\u00BB all the way left and right");
      sent.push_back("name=Mix%20%C2%AB1%C2%BB&deck=" + std::to_string(k / 3) +
                     "&band=" + std::to_string(k % 3));
    }
    sent.push_back("name=&deck=0&band=0");
    EXPECT_EQ(prompts, want);
    ASSERT_TRUE(until([&] { return learns().size() == sent.size(); }));
    EXPECT_EQ(learns(), sent);
    EXPECT_FALSE(s.box->isVisible());
  }
}

TEST_F(EqSectionTest, SkipCancelAndLeaving) {
  reply(status(R"([{"name":"M"}])"));
  {
    EqSection s(HttpClient(api.port));
    show(s);
    s.startWizard("M");
    EXPECT_TRUE(s.box->isVisible());
    for (auto* b : s.picker->buttons()) EXPECT_TRUE(b->isEnabled());
    s.box->findChild<QPushButton*>("skip")->click();
    for (auto* b : s.picker->buttons()) EXPECT_FALSE(b->isEnabled());  // past the first knob
    for (int i = 0; i < 4; ++i) s.skip();
    EXPECT_TRUE(s.wizard);
    s.skip();  // at the last knob: closes and stops the core
    EXPECT_FALSE(s.wizard);
    ASSERT_TRUE(until([&] { return learns().size() == 7; }));
    EXPECT_EQ(stops(), 1u);

    s.decks = 4;
    s.startWizard("M");
    s.skip();
    s.box->findChild<QPushButton*>("cancel")->click();
    EXPECT_FALSE(s.wizard);
    EXPECT_EQ(s.step, 1);
    ASSERT_TRUE(until([&] { return learns().size() == 10; }));
    EXPECT_EQ(stops(), 2u);
    // Started again: DECK 1 LOW with the last number of decks.
    s.startWizard("M");
    EXPECT_EQ(s.decks, 4);
    EXPECT_EQ(s.prompt().toStdString(), "Turn DECK 1 LOW on \u00ABM\u00BB all the way left and right");
    // Leaving the page with the wizard open stops the core's learn, as Cancel does.
  }
  ASSERT_TRUE(until([&] { return learns().size() == 12; }));
  EXPECT_EQ(stops(), 3u);
  expectSilent("/eq");
}

TEST_F(EqSectionTest, AForgetOrKnobTheCoreRefusesIsSaid) {
  reply(status(R"([{"name":"Mixer","profile":"learned"}])"));
  EqSection s(HttpClient(api.port));
  show(s);
  EXPECT_FALSE(s.failureLabel->isVisibleTo(&s));
  api.refuse("/eq/forget", "No space left on device");
  s.rows->findChild<QPushButton*>("forget")->click();
  ASSERT_TRUE(until([&] { return s.failure.has_value(); }));
  EXPECT_EQ(s.failureLabel->text().toStdString(), "Not forgotten: No space left on device");
  EXPECT_TRUE(s.failureLabel->isVisibleTo(&s));

  // A knob the core will not learn ends the wizard instead of walking on past it.
  api.refuse("/eq/learn", "No space left on device");
  s.startWizard("Mixer");
  EXPECT_FALSE(s.failure);  // a new try clears the old line
  ASSERT_TRUE(until([&] { return s.failure.has_value(); }));
  EXPECT_EQ(s.failureLabel->text().toStdString(), "Not learned: No space left on device");
  EXPECT_FALSE(s.wizard);
  EXPECT_FALSE(s.box->isVisibleTo(&s));
  EXPECT_FALSE(s.store.learning());
  ASSERT_TRUE(until([&] { return stops() == 1; }));

  api.accept("/eq/learn");
  s.startWizard("Mixer");
  EXPECT_FALSE(s.failureLabel->isVisibleTo(&s));
  ASSERT_TRUE(until([&] { return learns().size() == 3; }));
  Queue::runMainFor(100ms);
  EXPECT_EQ(s.wizard, "Mixer");
  EXPECT_EQ(s.prompt().toStdString(),
            "Turn DECK 1 LOW on \u00ABMixer\u00BB all the way left and right");
}

// The core learned the knob but could not save it: GET /eq says so once the learning is over.
// The wizard stops on that knob and says why, rather than walking on to the next knob, whose
// start would clear the core's word on this one.
TEST_F(EqSectionTest, AKnobTheCoreDoesNotKeepStopsTheWizard) {
  const std::string source = R"([{"name":"Mixer"}])";
  reply(status(source));
  EqSection s(HttpClient(api.port));
  show(s);
  s.startWizard("Mixer");
  ASSERT_TRUE(until([&] { return learns().size() == 1; }));
  reply(status(source, R"({"source":"Mixer","deck":0,"band":0})"));
  poll(s);
  // Learned and not saved; the core's text may hold markup, which is shown as it is.
  const std::string why = "<b>No space</b> left on device";
  std::string notKept = status(source);
  notKept.insert(notKept.size() - 1, R"(,"ok":false,"error":)" + JS(why).text());
  reply(notKept);
  for (int n = 0; !s.failure && n < 10; ++n) poll(s);
  ASSERT_TRUE(s.failure) << "the wizard is at knob " << s.step;
  EXPECT_EQ(s.failureLabel->text().toStdString(), "Not learned: " + why);
  EXPECT_EQ(s.failureLabel->textFormat(), Qt::PlainText);
  EXPECT_TRUE(s.failureLabel->isVisibleTo(&s));
  EXPECT_FALSE(s.wizard);
  EXPECT_EQ(s.step, 0);
  EXPECT_FALSE(s.box->isVisibleTo(&s));
  // Stopped where it was: no second knob was asked for, only the stop.
  ASSERT_TRUE(until([&] { return learns().size() == 2; }));
  Queue::runMainFor(100ms);
  EXPECT_EQ(learns(),
            (std::vector<std::string>{"name=Mixer&deck=0&band=0", "name=&deck=0&band=0"}));
  EXPECT_EQ(rows(s), std::vector<std::string>{"Mixer|not known|Learn EQ"});

  // Tried again: a new knob clears the core's word, and a knob kept walks on.
  s.startWizard("Mixer");
  EXPECT_FALSE(s.failure);
  ASSERT_TRUE(until([&] { return learns().size() == 3; }));
  reply(status(source));
  for (int n = 0; s.step == 0 && n < 10; ++n) poll(s);
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(s.wizard, "Mixer");
  EXPECT_FALSE(s.failure);
  ASSERT_TRUE(until([&] { return learns().size() == 4; }));
  EXPECT_EQ(learns().back(), "name=Mixer&deck=0&band=1");
}

}  // namespace
}  // namespace marovek::app::test

// What the end-to-end tests of the Link share: a host name of their own, a support
// folder, the Link run as the core runs it, and phones admitted the quick way.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/link/LinkRun.h"
#include "tests/peers/fake_phone/LinkPhone.h"

namespace marovek::test {

using fake::LinkPhone;
using namespace std::chrono_literals;

struct Admission {
  std::string token;
  std::string key;  // empty when none was sent
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ownHostName(hostname());
    support = dir.file("support");
    notifyLog = dir.file("notify.log");
  }

  virtual std::string hostname() { return "linktest-" + std::to_string(::getpid()); }

  // wrapper: a program that runs the Link (its arguments first, the Link's path last), as
  // prlimit does.
  LinkRun& start(LinkRun::Env env = {}, std::vector<std::string> wrapper = {}) {
    env.emplace_back("PATH", recordingNotifier(dir, notifyLog));
    if (wrapper.empty()) {
      run = std::make_unique<LinkRun>(support, env);
    } else {
      std::string program = wrapper.front();
      wrapper.erase(wrapper.begin());
      wrapper.push_back(LinkRun::path());
      run = std::make_unique<LinkRun>(program, support, env, std::string(), wrapper);
    }
    // The first state report comes once the Link listens.
    EXPECT_TRUE(run->waitKey("state", 20s));
    return *run;
  }

  LinkPhone phone() {
    LinkPhone p;
    EXPECT_TRUE(p.connect());
    return p;
  }

  // A new device admitted through the core's connect and the phone's yes.
  Admission admitNew(LinkPhone& p, const std::string& id, const std::string& name = "Phone") {
    Admission a;
    EXPECT_TRUE(p.hello(id, name));
    EXPECT_TRUE(p.readPairing(LinkPhone::STATUS));
    EXPECT_TRUE(run->waitUntil([&] { return run->device(id).has_value(); }));
    size_t mark = run->mark();
    run->send(JS::Object{{"connect", id}});
    EXPECT_TRUE(p.readPairing(LinkPhone::ASK));
    p.send(LinkPhone::ANSWER, std::string(1, '\x01'));
    auto st = p.readPairing(LinkPhone::STATUS);
    EXPECT_TRUE(st);
    if (!st) return a;
    EXPECT_EQ(jsStr((*st)["s"]), "ok");
    a.token = jsStr((*st)["t"]);
    if ((*st)["k"]) a.key = jsStr((*st)["k"]);
    // Admission ends with the word to the core that a phone is there.
    EXPECT_TRUE(run->waitKey("phone", 5s, mark));
    return a;
  }

  static bool hasKey(const JS& m, const char* key) { return m[key] != nullptr; }

  // A device's flag in a state report; none when the device or the flag is not there.
  static std::optional<bool> flagOf(const std::optional<JS>& device, const char* key) {
    const JS* v = device ? (*device)[key] : nullptr;
    return v ? v->boolean() : std::nullopt;
  }

  // The device of an id in a state report's "state" value; none when it is not listed.
  static std::optional<JS> deviceIn(const JS& state, const std::string& id) {
    const JS* list = state["devices"];
    if (!list || !list->array()) return std::nullopt;
    for (const auto& d : *list->array())
      if (jsStr(d["id"]) == id) return d;
    return std::nullopt;
  }

  // The "state" of the first report after the message at `index`: it holds all the Link did
  // before it (a change is reported at once or in the next report).
  std::optional<JS> stateAfter(size_t index, LinkRun::ms wait = 15s) {
    auto i = run->waitIndex([](const JS& m) { return m["state"] != nullptr; }, wait, index + 1);
    if (!i) return std::nullopt;
    return *run->messages()[*i]["state"];
  }

  // Sends a message the Link answers on the core's channel at once and that changes nothing:
  // the phone's word that it is not on standby, answered with the addresses and tokens it
  // allows. That answer, listing `allowed` (the JSON text of the list the test expects, none by
  // default), shows the Link has handled all the phone sent before; its index. A Link that
  // admitted a phone meanwhile lists it, so the answer looked for never comes.
  std::optional<size_t> readUpTo(LinkPhone& p, const std::string& allowed = "[]") {
    const size_t mark = run->mark();
    if (!p.send(LinkPhone::STANDBY, std::string(1, '\0'))) return std::nullopt;
    return run->waitIndex(
        [&](const JS& m) {
          const JS* a = m["allow"];
          return a && a->text() == allowed;
        },
        10s, mark);
  }

  // Waits until the Link's last state report lists the device with the flag as given, as the
  // core would see it: reports are held back a little behind the event that changed them, so
  // a step that needs the state waits for the report, not for a log line or a fixed time.
  ::testing::AssertionResult waitFlag(const std::string& id, const char* key, bool value,
                                      LinkRun::ms wait = 15s) {
    if (run->waitUntil([&] { return flagOf(run->device(id), key) == value; }, wait))
      return ::testing::AssertionSuccess();
    auto d = run->device(id);
    return ::testing::AssertionFailure()
           << "the Link's state never listed " << id << " with \"" << key << "\" "
           << (value ? "true" : "false") << "; last listed: " << (d ? d->text() : "nothing");
  }

  TempDir dir;
  std::string support;
  std::string notifyLog;
  std::unique_ptr<LinkRun> run;
};

inline bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace marovek::test

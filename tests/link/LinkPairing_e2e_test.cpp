// Pairing with the built Link: a new phone asks and is allowed, a known phone proves its key,
// and what the trusted-devices file keeps.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/Crypto.h"
#include "tests/link/LinkFixture.h"

namespace marovek::test {
namespace {

using Pairing = LinkTest;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string keyHex() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += "a5";
  return k;
}

// A trusted-devices file holding one device with a known key.
std::string knownDevice(const std::string& id, const std::string& key) {
  return JS(JS::Object{{id, JS::Object{{"added", "2025-01-01T00:00:00.000Z"},
                                       {"key", key},
                                       {"name", "Anna"},
                                       {"seen", "2025-01-02T00:00:00.000Z"}}}})
      .text();
}

TEST_F(Pairing, NewPhoneAsksNotifiesOnceAndIsAllowedByTheCore) {
  for (bool oldFile : {false, true}) {
    SCOPED_TRACE(oldFile ? "over a 0644 file" : "no file");
    std::filesystem::remove_all(support);
    std::filesystem::remove(notifyLog);
    if (oldFile) {
      std::filesystem::create_directories(support);
      writeFile(support + "/devices.json", "{}", 0644);
    }
    start();
    const std::string mid = dir.read("support/mac-id");
    ASSERT_EQ(mid.size(), 36u);

    LinkPhone p = phone();
    ASSERT_TRUE(p.hello("dev-1", " Anna\t"));
    auto wait = p.readPairing(LinkPhone::STATUS);
    ASSERT_TRUE(wait);
    EXPECT_EQ(jsStr((*wait)["s"]), "wait");
    EXPECT_EQ(jsStr((*wait)["mid"]), mid);
    EXPECT_EQ(jsStr((*wait)["mac"]), hostname());
    EXPECT_FALSE((*wait)["t"]);

    const std::string asked = "Wi-Fi: «Anna» просит доступ с телефона — Allow в значке помощника";
    ASSERT_TRUE(p.send(LinkPhone::REQUEST));
    ASSERT_TRUE(p.send(LinkPhone::REQUEST));
    ASSERT_TRUE(run->waitLog(asked));
    ASSERT_TRUE(
        run->waitUntil([&] { return dir.read("notify.log").find("--\n") != std::string::npos; }));
    ASSERT_TRUE(waitFlag("dev-1", "requested", true));
    // Both requests read, and the notifier the Link started done: one line, one notification.
    ASSERT_TRUE(readUpTo(p));
    ASSERT_TRUE(run->waitUntil([&] { return run->childless(); }));
    EXPECT_EQ(run->logs(asked), 1u);
    EXPECT_EQ(dir.read("notify.log"),
              "--app-name=MAROVEK Remote\nAnna wants to control Serato\n"
              "Allow it in the MAROVEK Helper menu (Wi-Fi devices).\n--\n");

    // The same phone again within a minute: logged, not shown.
    LinkPhone again = phone();
    ASSERT_TRUE(again.hello("dev-1", "Anna"));
    ASSERT_TRUE(again.readPairing(LinkPhone::STATUS));
    ASSERT_TRUE(again.send(LinkPhone::REQUEST));
    ASSERT_TRUE(run->waitUntil([&] { return run->logs(asked) == 2; }));
    ASSERT_TRUE(readUpTo(again));
    ASSERT_TRUE(run->waitUntil([&] { return run->childless(); }));
    EXPECT_EQ(dir.read("notify.log").size(),
              std::string("--app-name=MAROVEK Remote\nAnna wants to control Serato\n"
                          "Allow it in the MAROVEK Helper menu (Wi-Fi devices).\n--\n")
                  .size());

    // The core allows only a device its last state lists as asking.
    ASSERT_TRUE(waitFlag("dev-1", "requested", true));
    size_t mark = run->mark();
    run->send(JS::Object{{"connect", "dev-1"}});
    auto ok = p.readPairing(LinkPhone::STATUS);
    ASSERT_TRUE(ok);
    EXPECT_EQ(jsStr((*ok)["s"]), "ok");
    const std::string token = jsStr((*ok)["t"]), key = jsStr((*ok)["k"]);
    EXPECT_TRUE(isHex(token, 16)) << token;
    EXPECT_TRUE(isHex(key, 64)) << key;
    auto allow = run->waitFor(
        [&](const JS& m) {
          const JS* a = m["allow"];
          return a && a->array() && !a->array()->empty();
        },
        5s, mark);
    ASSERT_TRUE(allow);
    EXPECT_EQ((*allow)["allow"]->text(), JS(JS::Array{JS::Array{"127.0.0.1", token}}).text());
    EXPECT_TRUE(run->waitKey("phone", 5s, mark));
    EXPECT_TRUE(run->waitLog("Wi-Fi: «Anna» — доверенное, работает", 5s, mark));
    EXPECT_TRUE(waitFlag("dev-1", "trusted", true));
    EXPECT_TRUE(waitFlag("dev-1", "conn", true));
    EXPECT_TRUE(waitFlag("dev-1", "requested", false));

    EXPECT_EQ(modeOf(support + "/devices.json"), 0600);
    auto file = JS::parse(dir.read("support/devices.json"));
    ASSERT_TRUE(file && (*file)["dev-1"]);
    const JS& entry = *(*file)["dev-1"];
    EXPECT_EQ(jsStr(entry["key"]), key);
    EXPECT_EQ(jsStr(entry["name"]), "Anna");
    EXPECT_EQ(jsStr(entry["added"]).size(), 24u);
    EXPECT_EQ(jsStr(entry["seen"]).size(), 24u);
    // Sorted keys, indented.
    std::string text = dir.read("support/devices.json");
    EXPECT_LT(text.find("\"added\""), text.find("\"key\""));
    EXPECT_LT(text.find("\"key\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"name\""), text.find("\"seen\""));
    run.reset();
  }
}

TEST_F(Pairing, KnownPhoneProvesItsKeyOncePerChallenge) {
  std::filesystem::create_directories(support);
  writeFile(support + "/devices.json", knownDevice("dev-2", keyHex()), 0600);
  // The id file is read trimmed and never rewritten.
  writeFile(support + "/mac-id", "  Mac Id 1\n");
  start();
  // A trusted device without a connection.
  auto offline = run->device("dev-2");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->text(),
            R"({"id":"dev-2","name":"Anna","trusted":true,"online":false,"asked":false,)"
            R"("requested":false,"seen":"2025-01-02T00:00:00.000Z","conn":false})");

  LinkPhone p = phone();
  ASSERT_TRUE(p.hello("dev-2", "Anna"));
  auto ch = p.readPairing(LinkPhone::CHALLENGE);
  ASSERT_TRUE(ch);
  std::string n = jsStr((*ch)["n"]);
  ASSERT_TRUE(isHex(n, 32)) << n;
  ASSERT_TRUE(p.sendJson(LinkPhone::PROOF, JS::Object{{"h", LinkPhone::proofOf(keyHex(), n)}}));
  auto ok = p.readPairing(LinkPhone::STATUS);
  ASSERT_TRUE(ok);
  EXPECT_EQ(jsStr((*ok)["s"]), "ok");
  EXPECT_EQ(jsStr((*ok)["mid"]), "Mac Id 1");
  const std::string token = jsStr((*ok)["t"]);
  EXPECT_TRUE(isHex(token, 16));
  EXPECT_FALSE((*ok)["k"]);
  EXPECT_EQ(dir.read("support/mac-id"), "  Mac Id 1\n");

  // Another connection of the phone: an uppercase proof is no proof, and the challenge is spent.
  LinkPhone q = phone();
  ASSERT_TRUE(q.hello("dev-2", "Anna"));
  ch = q.readPairing(LinkPhone::CHALLENGE);
  ASSERT_TRUE(ch);
  n = jsStr((*ch)["n"]);
  std::string upper = LinkPhone::proofOf(keyHex(), n);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t mark = run->mark();
  ASSERT_TRUE(q.sendJson(LinkPhone::PROOF, JS::Object{{"h", upper}}));
  auto wait = q.readPairing(LinkPhone::STATUS);
  ASSERT_TRUE(wait);
  EXPECT_EQ(jsStr((*wait)["s"]), "wait");
  EXPECT_TRUE(run->waitLog(
      "Wi-Fi: «Anna» — ключ не подошёл (телефон переустановлен?) — разрешить заново", 5s, mark));
  mark = run->mark();
  ASSERT_TRUE(q.sendJson(LinkPhone::PROOF, JS::Object{{"h", LinkPhone::proofOf(keyHex(), n)}}));
  // Once the Link has read it (allowing still the first connection only), the proof has
  // admitted nothing and the phone was sent nothing.
  EXPECT_TRUE(readUpTo(q, JS(JS::Array{JS::Array{"127.0.0.1", token}}).text()));
  EXPECT_EQ(run->count([](const JS& m) { return m["phone"] != nullptr; }, mark), 0u);
  EXPECT_FALSE(q.readBody(100ms));
  auto file = JS::parse(dir.read("support/devices.json"));
  ASSERT_TRUE(file && (*file)["dev-2"]) << dir.read("support/devices.json");
  EXPECT_EQ(jsStr((*(*file)["dev-2"])["key"]), keyHex());
}

// An entry whose key is missing, empty or not 64 hex digits never admits: without a real key
// a proof would be an HMAC anyone who saw the challenge could make.
TEST_F(Pairing, EntryWithoutARealKeyNeverAdmits) {
  const std::vector<std::pair<const char*, JS>> entries = {
      {"no key", JS()},
      {"empty key", JS("")},
      {"not hex", JS(std::string(64, 'z'))},
      {"short", JS("abcd")},
  };
  std::filesystem::create_directories(support);
  JS::Object file;
  for (size_t i = 0; i < entries.size(); ++i) {
    JS::Object e{{"added", "2025-01-01T00:00:00.000Z"}, {"name", "Old"}};
    if (!entries[i].second.isNull()) e.emplace_back("key", entries[i].second);
    file.emplace_back("dev-" + std::to_string(i), JS(std::move(e)));
  }
  writeFile(support + "/devices.json", JS(std::move(file)).text(), 0600);
  start();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    // Each from an address of its own: the Link paces the pairing messages of an address.
    LinkPhone p;
    ASSERT_TRUE(p.connect("127.0.0.1", 47401, 5s, "127.0.0." + std::to_string(10 + i)));
    size_t mark = run->mark();
    ASSERT_TRUE(p.hello("dev-" + std::to_string(i), "Bob"));
    auto st = p.readPairing(LinkPhone::STATUS);
    ASSERT_TRUE(st);
    EXPECT_EQ(jsStr((*st)["s"]), "wait");
    EXPECT_TRUE(run->waitLog(
        "Wi-Fi: «Bob» — ключ не подошёл (телефон переустановлен?) — разрешить заново", 5s, mark));
    // The empty-key HMAC of a challenge is no way in either.
    ASSERT_TRUE(p.sendJson(LinkPhone::PROOF,
                           JS::Object{{"h", LinkPhone::proofOf("", "0123456789abcdef")}}));
    // Once the Link has read it: no answer to the phone, no admission, and the device listed
    // without a connection.
    auto read = readUpTo(p);
    ASSERT_TRUE(read);
    EXPECT_FALSE(p.readBody(100ms));
    EXPECT_EQ(run->count([](const JS& m) { return m["phone"] != nullptr; }, mark), 0u);
    auto state = stateAfter(*read);
    ASSERT_TRUE(state);
    auto d = deviceIn(*state, "dev-" + std::to_string(i));
    ASSERT_TRUE(d) << state->text();
    EXPECT_EQ(flagOf(d, "conn"), false) << d->text();
  }
}

}  // namespace
}  // namespace marovek::test

/*
 * Checks how a binding file is parsed, written, exported from a ControllerStore and imported into
 * one. The parse and write tests work on plain text, while the fixture tests use real files in a
 * temporary folder and a fake core that answers the map requests. An import that sends a map
 * changes the store at once and reports its line later through a callback, so imported() folds
 * both ways of answering into one result. The last test gathers the inputs that must leave the
 * store empty, including paths that are not ordinary files.
 */
#include "tools/app/BindingFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/Queue.h"
#include "tests/peers/fake_core_api/FakeCoreApi.h"

namespace marovek::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fake core accepts map requests from the start, so an import that sends one gets its answer
// instead of running into the 10 s limit in imported().
class BindingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.accept("/controllers/map");
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/marovek-bindings-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. A second call with the same name replaces the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The line an import shows: at once when it sends nothing, else once the core has answered.
  std::optional<std::string> imported(const std::optional<std::string>& target,
                                      const std::string& path) {
    // A sent map shows in the store at once.
    bool sent = false;
    // The flag stays set once "maps" was published. The observer captures a local by reference, so
    // it is removed before this function returns.
    int watch = store.observers.add([&](std::string_view p) { sent = sent || p == "maps"; });
    // Shared with the callback, which may still run after the wait below has given up and this
    // function has returned.
    auto later = std::make_shared<std::optional<std::string>>();
    std::optional<std::string> now = BindingFile::importInto(
        store, target, path, [later](const std::string& line) { *later = line; });
    store.observers.remove(watch);
    if (!sent) return now;
    // Once a map was sent, the direct return must be empty: the line comes through the callback
    // alone, so a caller can't show success too early.
    EXPECT_FALSE(now);
    Queue::runMainUntil([&] { return later->has_value(); }, 10s);
    return *later;
  }

  std::string dir;
  test::FakeCoreApi api;
  // Declared after api, because members are built in declaration order and this one needs the
  // fake's port.
  ControllerStore store{HttpClient(api.port)};
};

TEST(BindingFileParse, MembersTable) {
  using K = ControllerMap::Keys;
  // When object is false, parse must return nothing and the other fields of the row are not
  // compared.
  struct Case {
    std::string text;
    bool object;
    BindTable bind;
    std::optional<K> keys;
    std::optional<std::string> device;
  };
  // The channel must be a whole number that fits 32 signed bits: 2.0 reads as 2, 2147483647 stays
  // and 2147483648 is dropped. 4294967298 is 2^32 + 2, so cutting it to 32 bits would wrongly give
  // 2. A bad member is dropped alone; the file still parses.
  const std::vector<Case> cases = {
      // The maker's own pretty form: " : " separators and escaped slashes.
      {"{\n  \"bind\" : {\n    \"n:1:36\" : \"grid:0\"\n  },\n  \"device\" : \"A\\/B\",\n"
       "  \"keys\" : {\n    \"ch\" : 3\n  },\n  \"marovek\" : 1\n}",
       true, {{"n:1:36", "grid:0"}}, K{3}, "A/B"},
      {R"({"bind":{"a":"x","b":2}})", true, {}, std::nullopt, std::nullopt},  // not all texts
      {R"({"bind":[],"keys":{"ch":2.0}})", true, {}, K{2}, std::nullopt},
      {R"({"keys":{"ch":2.5}})", true, {}, std::nullopt, std::nullopt},
      {R"({"keys":{"ch":"2"}})", true, {}, std::nullopt, std::nullopt},
      {R"({"keys":{"ch":2147483647}})", true, {}, K{2147483647}, std::nullopt},
      {R"({"keys":{"ch":2147483648}})", true, {}, std::nullopt, std::nullopt},
      {R"({"keys":{"ch":-2147483648}})", true, {}, K{-2147483648}, std::nullopt},
      {R"({"keys":{"ch":4294967298}})", true, {}, std::nullopt, std::nullopt},
      {R"({"keys":3,"device":""})", true, {}, std::nullopt, std::nullopt},
      {R"({"device":7})", true, {}, std::nullopt, std::nullopt},
      {"[]", false, {}, std::nullopt, std::nullopt},
      {"\"x\"", false, {}, std::nullopt, std::nullopt},
      {"{", false, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = BindingFile::parse(c.text);
    ASSERT_EQ(f.has_value(), c.object) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->bind, c.bind) << c.text;
    EXPECT_EQ(f->keys, c.keys) << c.text;
    EXPECT_EQ(f->device, c.device) << c.text;
  }
}

TEST(BindingFileWrite, SortedKeysIndentedByTwo) {
  // The entries are given out of order, so the sorted output below can't come from keeping the
  // input order.
  ControllerMap m{{{"n:1:37", "grid:1"}, {"c:2:7", "fxDepth:0:0"}}, ControllerMap::Keys{4}};
  EXPECT_EQ(BindingFile::write("A/B «x»", m),
            "{\n  \"bind\": {\n    \"c:2:7\": \"fxDepth:0:0\",\n    \"n:1:37\": \"grid:1\"\n  },\n"
            "  \"device\": \"A/B «x»\",\n  \"keys\": {\n    \"ch\": 4\n  },\n  \"marovek\": 1\n}");
  EXPECT_EQ(BindingFile::write("D", ControllerMap{}),
            "{\n  \"bind\": {},\n  \"device\": \"D\",\n  \"marovek\": 1\n}");
  // Every slash becomes "-", so "//x" gives two of them and the name can't point into another
  // folder.
  EXPECT_EQ(BindingFile::suggestedName("A/B"), "A-B.marovek");
  EXPECT_EQ(BindingFile::suggestedName("//x"), "--x.marovek");
}

TEST_F(BindingFileTest, ExportThenImportRestoresTheMap) {
  ControllerMap m{{{"n:1:37", "grid:1"}, {"c:2:7", "fxDepth:0:0"}}, ControllerMap::Keys{4}};
  store.save("A/B", m);
  EXPECT_EQ(BindingFile::exportTo(store, "A/B", dir + "/A-B.marovek"), "Saved A-B.marovek.");
  // A device without a map gives no line, and no empty file is left behind.
  EXPECT_FALSE(BindingFile::exportTo(store, "none", dir + "/x.marovek"));
  EXPECT_FALSE(fs::exists(dir + "/x.marovek"));
  EXPECT_EQ(BindingFile::exportTo(store, "A/B", dir + "/no/such/folder.marovek"),
            "Could not save folder.marovek: No such file or directory");
  // With the map gone from the store, the map compared below can come only from the file.
  store.save("A/B", std::nullopt);
  EXPECT_EQ(imported(std::nullopt, dir + "/A-B.marovek"), "Imported 2 controls into A/B.");
  EXPECT_EQ(store.maps().at("A/B"), m);
  // Into another device; a file without keys removes that device's keyboard channel.
  store.save("C", ControllerMap{{}, ControllerMap::Keys{9}});
  EXPECT_EQ(imported("C", file("k.json", R"({"bind":{"n:1:1":"x"}})")),
            "Imported 1 controls into C.");
  EXPECT_EQ(store.maps().at("C"), (ControllerMap{{{"n:1:1", "x"}}, std::nullopt}));
  // Only keys: 0 controls.
  EXPECT_EQ(imported("C", file("k2.json", R"({"keys":{"ch":2}})")), "Imported 0 controls into C.");
  EXPECT_EQ(store.maps().at("C"), (ControllerMap{{}, ControllerMap::Keys{2}}));
}

TEST_F(BindingFileTest, WhatImportsNothing) {
  const std::string bindings = R"({"bind":{"n:1:1":"x"}})";
  struct Case {
    std::optional<std::string> target;
    std::string text;
    std::optional<std::string> message;
  };
  // A JSON object without usable bindings, or without a device to take them, gets a message. Text
  // that is no JSON object gives none.
  const std::vector<Case> cases = {
      {std::nullopt, bindings, "That file has no bindings."},  // no device to put them in
      {std::nullopt, R"({"bind":{"n:1:1":"x"},"device":""})", "That file has no bindings."},
      {"C", R"({"device":"D","bind":{}})", "That file has no bindings."},
      {"C", "[1]", std::nullopt},
      {"C", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imported(c.target, file("f", c.text)), c.message) << c.text;
    EXPECT_TRUE(store.maps().empty());
  }

  // A FIFO without a writer, a folder, a missing file, and a file of valid JSON above the cap.
  std::string fifo = dir + "/fifo.marovek";
  // Opening a FIFO for reading normally blocks until a writer comes, so an import that just opened
  // the path would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir + "/big.marovek";
  {
    std::ofstream out(big, std::ios::binary);
    out << R"({"device":"Big","bind":{"n:1:1":"x"},"pad":")";
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 64; ++i) out << chunk;
    out << "\"}";
  }
  std::string edge = file("edge.marovek", "");
  {
    std::string text = R"({"device":"Edge","bind":{"n:1:1":"x"},"pad":")";
    // The 2 leaves room for the closing quote and brace, which brings the text to exactly
    // MAX_BYTES.
    text += std::string(BindingFile::MAX_BYTES - text.size() - 2, ' ') + "\"}";
    ASSERT_EQ(text.size(), BindingFile::MAX_BYTES);
    std::ofstream(edge, std::ios::binary) << text;
    // One trailing space keeps the JSON valid, so size is the sole reason to turn this file down.
    std::ofstream(dir + "/over.marovek", std::ios::binary) << text << ' ';
  }
  auto start = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, big, dir, dir + "/missing", dir + "/over.marovek",
                                  std::string("/dev/zero")})
    EXPECT_FALSE(imported(std::nullopt, path)) << path;
  // One limit for the six paths together: /dev/zero has no end, so reading must stop by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(store.maps().empty());
  // Exactly the cap still reads.
  EXPECT_EQ(imported(std::nullopt, edge), "Imported 1 controls into Edge.");
}

}  // namespace
}  // namespace marovek::app

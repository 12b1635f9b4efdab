// Presets: the file's layout, loading, and the preset routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/core/commands/CommandsFixture.h"

namespace marovek::test {
namespace {

// Sends requests straight into the core's route table, without a socket, and points at the preset
// file in the support folder.
class Presets : public CommandsFixture {
 protected:
  std::string file() const { return supportDir() + "/pitch-presets.json"; }
  // One request through the route table; the reply as status and compact text.
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    HttpReq req{method, path, {}, {}, body};
    // Status -1 survives if no reply comes. The callback writes to this local by reference, so a
    // route used here has to answer before route() returns.
    std::pair<int, std::string> out{-1, ""};
    core->route(req, [&](int status, std::optional<HttpBody> b) {
      out = {status, b ? b->text() : "<none>"};
    });
    return out;
  }
};

TEST_F(Presets, PrettyLayout) {
  auto v = JS::parse(R"({"a":[1,2],"b":{}})");
  // The second argument is the number of spaces per level. Empty objects and arrays stay on one
  // line.
  EXPECT_EQ(Core::pretty(*v, 1), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
  // The escaped é is written as plain UTF-8, while the newline stays escaped because JSON text
  // cannot hold a raw one.
  EXPECT_EQ(Core::pretty(*JS::parse(R"([{"x":"\u00e9\n"},[]])"), 2),
            "[\n  {\n    \"x\": \"é\\n\"\n  },\n  []\n]");
  EXPECT_EQ(Core::pretty(JS(1.5), 1), "1.5");
  EXPECT_EQ(Core::pretty(JS(), 1), "null");
}

TEST_F(Presets, PhoneSaveLandsInTheFileAndTheList) {
  deck(0).file = "/m/a.mp3";
  deck(0).tagKey = "8A";
  // Indexes count from 0 in the call and the file but from 1 in the log: deck 0 with cue 2 is
  // logged as deck 1, cue 3.
  core->savePreset(0, 2, {-12, 0, 7}, std::nullopt);
  EXPECT_EQ(slurp(file()),
            "{\n \"/m/a.mp3\": {\n  \"k\": [\n   -12,\n   0,\n   7\n  ],\n  \"c\": 2,\n  \"key\": "
            "\"8A\"\n }\n}");
  EXPECT_EQ(take(),
            std::vector<std::string>{"дека 1: пресет Zozuv Ozaz [-12 0 7] хоткью 3 — /m/a.mp3"});

  // Another file goes last, the first keeps its place; without a tag key the stored one stays.
  core->savePresetFile("/m/b.mp3", 0, {1}, "окно на Mac", 4);
  // With no tag key on the deck, the second save replaces k and c but must leave the stored "8A"
  // alone.
  deck(0).tagKey.clear();
  core->savePreset(0, 5, {2}, std::nullopt);
  auto [status, body] = call("GET", "/presets");
  EXPECT_EQ(status, 200);
  // The list always carries key and n, with "" and null where a preset has none; the file leaves
  // such fields out.
  EXPECT_EQ(
      body,
      R"({"presets":[{"file":"/m/a.mp3","k":[2],"c":5,"key":"8A","n":null},)"
      R"({"file":"/m/b.mp3","k":[1],"c":0,"key":"","n":4}],)"
      R"("decks":[{"file":"/m/a.mp3","title":"","artist":"","key":""},)"
      R"({"file":"","title":"","artist":"","key":""},{"file":"","title":"","artist":"","key":""},)"
      R"({"file":"","title":"","artist":"","key":""}]})");

  // A fresh core reads the file back in order.
  auto again = Core::create("test", false, false);
  // Comparing the texts of whole objects checks the order of the presets as well as their content.
  EXPECT_EQ(JS(JS::Object(again->presets)).text(), JS(JS::Object(core->presets)).text());

  // An empty k list deletes the preset. Only the last log line is checked below, because the
  // earlier saves have logged lines too.
  core->savePresetFile("/m/a.mp3", 0, {}, "окно на Mac", std::nullopt);
  EXPECT_EQ(slurp(file()),
            "{\n \"/m/b.mp3\": {\n  \"k\": [\n   1\n  ],\n  \"c\": 0,\n  \"n\": 4\n }\n}");
  EXPECT_EQ(take().back(), "окно на Mac: пресет Zozuv Ozaz удалён — /m/a.mp3");
}

TEST_F(Presets, ASaveThatCannotBeWrittenChangesNothingAndSaysWhy) {
  deck(0).file = "/m/a.mp3";
  core->savePreset(0, 2, {1}, std::nullopt);
  // Drops the line of the successful save, so that later checks see only the failures.
  take();
  // A folder in the file's place: the new file cannot be moved there.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() + "/x");
  // The preset as it stood before the failed saves; memory must still match it after each of them.
  const std::string kept = R"({"k":[1],"c":2})";

  core->savePreset(0, 3, {5, 7}, std::nullopt);
  EXPECT_EQ(core->deckJSON(0)["pp"]->text(), kept);
  EXPECT_EQ(take(), std::vector<std::string>{
                        "дека 1: пресет Zozuv Ozaz не сохранён (Is a directory) — /m/a.mp3"});
  // The empty list asks for a deletion, which also needs the file written. The failure is told in
  // the body, while the status stays 200.
  EXPECT_EQ(call("POST", "/presets", R"({"file":"/m/a.mp3","k":[]})"),
            (std::pair<int, std::string>{200, R"({"ok":false,"error":"Is a directory"})"}));
  EXPECT_EQ(core->deckJSON(0)["pp"]->text(), kept);
  EXPECT_EQ(take(), std::vector<std::string>{
                        "окно на Mac: пресет Zozuv Ozaz не сохранён (Is a directory) — /m/a.mp3"});
  // Removes the folder and its content, so the path is free again.
  std::filesystem::remove_all(file());
}

TEST_F(Presets, LoadTakesOnlyAnObject) {
  struct Case {
    std::string text;
    size_t count;
  };
  // An entry counts when its value is an object, even with an empty k. A list at the top, text
  // that is not JSON or a byte that is not UTF-8 makes the whole file count as empty.
  const Case cases[] = {{R"([{"/a":{"k":[1],"c":0}}])", 0},
                        {"not json", 0},
                        // The entry that is no preset is left out.
                        {"{\"/a\": 1, \"/b\": {\"k\": []}}", 1},
                        {"{\"/a\": \"\xFF\"}", 0}};
  for (const auto& c : cases) {
    std::filesystem::create_directories(supportDir());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the new core reads it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
    auto fresh = Core::create("test", false, false);
    EXPECT_EQ(fresh->presets.size(), c.count) << c.text;
  }
}

TEST_F(Presets, PostPresetsReadsTheBody) {
  struct Case {
    std::string body;
    int status;
    std::string stored;  // compact text, "" for none
  };
  // In the first case 1.5 is no whole number and 13 is out of range, "2" is read as 2, the second
  // 1 is dropped and the rest is sorted, giving [-12,1,2]. The c value loses its fraction and is
  // held to 0 to 7, so 9.5 gives 7 and -2 gives 0. For n, 11 is kept, but 12, 2.5 and the text "3"
  // are dropped. A file that is not a text starting with a slash gives 400.
  const Case cases[] = {
      {R"({"file":"/t.mp3","k":[1,1.5,13,"2",-12,1],"c":9.5,"n":11})", 200,
       R"({"k":[-12,1,2],"c":7,"n":11})"},
      {R"({"file":"/t.mp3","k":[3],"c":-2,"n":12})", 200, R"({"k":[3],"c":0})"},
      {R"({"file":"/t.mp3","k":[3],"c":"3","n":"3"})", 200, R"({"k":[3],"c":3})"},
      {R"({"file":"/t.mp3","k":[3],"c":2.9,"n":2.5})", 200, R"({"k":[3],"c":2})"},
      {R"({"file":"/t.mp3","k":"1","c":1})", 200, ""},
      {R"({"file":"t.mp3","k":[1]})", 400, ""},
      {R"({"file":5,"k":[1]})", 400, ""},
      {R"([1])", 400, ""},
      {"{\"file\":\"/t.mp3\"", 400, ""},
  };
  for (const auto& c : cases) {
    // Every case starts with no presets, so a value stored by an earlier one cannot pass for its
    // result.
    core->presets.clear();
    auto [status, body] = call("POST", "/presets", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    auto p = core->preset("/t.mp3");
    EXPECT_EQ(p ? p->text() : "", c.stored) << c.body;
    EXPECT_EQ(body, c.status == 200 ? R"({"ok":true})" : "<none>");
  }
}

}  // namespace
}  // namespace marovek::test

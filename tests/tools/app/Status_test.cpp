/*
 * Checks how /status and preset list bodies turn into Status and PresetList values, and which
 * deviations make decoding fail. The rule tables start from one valid body, change a single spot
 * with `edit`, turn the tree back into text and decode that, so a row shows the effect of one
 * change. Status texts that a tree would not write, such as duplicate keys or odd number
 * spellings, are made by text replacement and compared with decodeBody, which serves as the
 * reference. Equality and hashing of decoded values come last.
 */
#include "tools/app/Status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>

#include "shared/JS.h"
#include "tools/app/Decode.h"

namespace marovek::app {
namespace {

// A /status body shaped as the core writes it, keys the app skips included.
JS coreStatus() {
  // Some values are there for a rule: 3.0 in padColors has to read as an integer, `requested` is
  // null, and the core entry has no fellBack while bridge has one.
  return JS::parse(R"({
    "dir": "/opt/marovek/resources",
    "serato": {"running": true, "paired": false, "otherRemotes": ["Pult"], "audioStuck": false},
    "smcPad": true,
    "pads": ["Pad A", "Pad B"],
    "padRoles": {"Pad A": "deck1"},
    "padColors": {"c": [[1, 2], [3.0]], "D": [[[4]], []]},
    "iphone": {"cable": false, "midi": true, "wifi": ["10.0.0.7"]},
    "devices": [{"id": "ph1", "name": "Olga's phone", "trusted": true, "online": true,
                 "asked": false, "requested": null, "seen": 17, "conn": {"x": 1}}],
    "sampler": {"b": 0, "lv": [0.5], "mu": [], "lp": [], "pm": []},
    "mapping": {"installed": true, "consent": false, "theirs": 12, "conflicts": 0},
    "decks": [{"title": "Song", "artist": "Band", "bpm": 123.5, "waveform": true, "fa": [1]},
              {"title": "", "artist": "", "bpm": 0, "waveform": false, "fa": null}],
    "numDecks": 2,
    "presets": 3,
    "engine": {"bridge": {"now": "native", "available": false, "fellBack": false},
               "core": {"now": "native", "available": true}}
  })").value();
}

// Sets the value at a path of object keys and array indices ("decks.0.bpm"); an empty
// replacement removes the key.
void edit(JS& v, const std::string& path, std::optional<JS> replacement) {
  // Takes off one step per call: "decks.0.bpm" handles "decks", then "0", then "bpm". With no dot
  // left, substr(0, npos) gives the whole rest as the last key.
  size_t dot = path.find('.');
  std::string head = path.substr(0, dot);
  // The accessors give read-only pointers, so the cast is needed to change the tree in place. An
  // index has to be in range and followed by a key, as the rest of the path is taken from after
  // the dot.
  if (auto* a = const_cast<JS::Array*>(v.array())) {
    JS& e = (*a)[std::stoul(head)];
    edit(e, path.substr(dot + 1), std::move(replacement));
    return;
  }
  auto* o = const_cast<JS::Object*>(v.object());
  ASSERT_NE(o, nullptr) << path;
  for (auto it = o->begin(); it != o->end(); ++it) {
    if (it->first != head) continue;
    if (dot != std::string::npos) return edit(it->second, path.substr(dot + 1), replacement);
    // Erasing invalidates `it`, hence the return right after.
    if (replacement) it->second = std::move(*replacement);
    else o->erase(it);
    return;
  }
  // Reached when the key is not there: only the last step of a path may add one, and removing a
  // missing key fails the test, so a misspelt removal is noticed.
  ASSERT_TRUE(replacement && dot == std::string::npos) << path;
  o->emplace_back(head, std::move(*replacement));
}

TEST(Status, DecodesTheCoreBodyField_by_field) {
  std::optional<Status> s = Status::decode(coreStatus().text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dir, "/opt/marovek/resources");
  EXPECT_TRUE(s->serato.running);
  EXPECT_FALSE(s->serato.paired);
  EXPECT_EQ(s->serato.otherRemotes, std::vector<std::string>{"Pult"});
  EXPECT_EQ(s->serato.audioStuck, false);
  EXPECT_EQ(s->pads, (std::vector<std::string>{"Pad A", "Pad B"}));
  EXPECT_EQ(s->padRoles, (std::map<std::string, std::string>{{"Pad A", "deck1"}}));
  ASSERT_TRUE(s->padColors);
  // 3.0 counts as the integer 3.
  EXPECT_EQ(s->padColors->c, (std::vector<std::vector<int64_t>>{{1, 2}, {3}}));
  EXPECT_EQ(s->padColors->D, (std::vector<std::vector<std::vector<int64_t>>>{{{4}}, {}}));
  EXPECT_EQ(s->iphone, (Status::IPhone{false, true, {"10.0.0.7"}}));
  ASSERT_TRUE(s->devices);
  ASSERT_EQ(s->devices->size(), 1u);
  // `seen` and `conn` leave no trace, and a null `requested` becomes an empty optional.
  EXPECT_EQ((*s->devices)[0],
            (Status::Device{"ph1", "Olga's phone", true, true, false, std::nullopt}));
  EXPECT_EQ(s->mapping, (Status::Mapping{true, false, 12, 0}));
  ASSERT_EQ(s->decks.size(), 2u);
  EXPECT_EQ(s->decks[0], (Status::Deck{"Song", "Band", 123.5, true}));
  EXPECT_EQ(s->presets, 3);
  ASSERT_TRUE(s->engine);
  EXPECT_EQ(s->engine->at("bridge"), (Status::Engine{"native", false, false}));
  // A missing fellBack stays empty, distinct from the false of bridge above.
  EXPECT_EQ(s->engine->at("core"), (Status::Engine{"native", true, std::nullopt}));
}

// One row of a rule table: the change to make at `path`, and whether the body still decodes.
// `check` looks further at the decoded Status and accepts by default; the PresetList table does
// not use it.
struct Case {
  const char* what;
  std::string path;
  std::optional<JS> value;  // nothing removes the key
  bool decodes;
  std::function<bool(const Status&)> check = [](const Status&) { return true; };
};

TEST(Status, RulesTable) {
  // In the value column {} removes the key while JS() sets it to null. Neither will do for
  // presets, but a null padColors counts as absent. The "presets 2^63" row is 9223372036854775808,
  // one above the largest int64_t, and has to be refused rather than wrapped.
  const Case cases[] = {
      {"padColors null is absent", "padColors", JS(), true,
       [](const Status& s) { return !s.padColors; }},
      {"no theirs", "mapping.theirs", {}, true,
       [](const Status& s) { return !s.mapping.theirs && s.mapping.conflicts == 0; }},
      {"no requested", "devices.0.requested", {}, true,
       [](const Status& s) { return !(*s.devices)[0].requested; }},
      {"requested true", "devices.0.requested", JS(true), true,
       [](const Status& s) { return (*s.devices)[0].requested == true; }},
      {"no asked", "devices.0.asked", {}, false},
      {"asked 1", "devices.0.asked", JS(1), false},
      {"bpm null", "decks.1.bpm", JS(), false},
      {"bpm integral", "decks.1.bpm", JS(98), true,
       [](const Status& s) { return s.decks[1].bpm == 98; }},
      {"presets 3.0", "presets", *JS::parse("3.0"), true,
       [](const Status& s) { return s.presets == 3; }},
      {"presets 2.5", "presets", JS(2.5), false},
      {"presets 2^63", "presets", JS(9223372036854775808.0), false},
      {"presets text", "presets", JS("3"), false},
      {"presets missing", "presets", {}, false},
      {"presets null", "presets", JS(), false},
      {"dir missing", "dir", {}, false},
      {"serato not an object", "serato", JS(JS::Array{}), false},
      {"running 0", "serato.running", JS(0), false},
      {"otherRemotes with a number", "serato.otherRemotes", JS(JS::Array{"a", 1}), false},
      {"audioStuck text", "serato.audioStuck", JS("no"), false},
      {"wifi missing", "iphone.wifi", {}, false},
      {"devices absent", "devices", {}, true, [](const Status& s) { return !s.devices; }},
      {"devices empty", "devices", JS(JS::Array{}), true,
       [](const Status& s) { return s.devices && s.devices->empty(); }},
      {"devices wrong type", "devices", JS("x"), false},
      {"padRoles with a number", "padRoles", JS(JS::Object{{"Pad A", 1}}), false},
      {"engine entry without now", "engine.core.now", {}, false},
      {"a title number", "decks.0.title", JS(5), false},
      {"skipped keys with other values", "smcPad", JS("anything"), true},
      {"numDecks junk", "numDecks", JS(JS::Array{JS()}), true},
      {"sampler junk", "sampler", JS(), true},
      {"fa junk", "decks.0.fa", JS("?"), true},
      {"seen junk", "devices.0.seen", JS(JS::Object{}), true},
      {"conn removed", "devices.0.conn", {}, true},
      // The phone's pad table passes through the core unchecked: odd colours mean no colours.
      {"padColors odd value", "padColors.c", *JS::parse("[[1, 2.5]]"), true,
       [](const Status& s) { return !s.padColors; }},
      {"padColors not an object", "padColors", JS("red"), true,
       [](const Status& s) { return !s.padColors; }},
      {"padColors lower-case d", "padColors", *JS::parse(R"({"c": [[7]], "d": [[[1]]]})"), true,
       [](const Status& s) {
         return s.padColors && !s.padColors->D && s.padColors->c == std::vector<std::vector<int64_t>>{{7}};
       }},
  };
  for (const Case& c : cases) {
    // A fresh body per row keeps the changes from adding up.
    JS body = coreStatus();
    edit(body, c.path, c.value);
    std::optional<Status> s = Status::decode(body.text());
    EXPECT_EQ(s.has_value(), c.decodes) << c.what;
    // `check` reads the decoded value, so it runs only when there is one and one was expected; a
    // mismatch is already reported above.
    if (s && c.decodes) {
      EXPECT_TRUE(c.check(*s)) << c.what;
    }
  }
}

TEST(Status, NotAnObjectOrNotJsonFails) {
  for (const char* body : {"", "[]", "null", "{", "\"x\"", "{\"dir\": 1}"})
    EXPECT_FALSE(Status::decode(body)) << body;
  // White space around the object is allowed.
  EXPECT_TRUE(Status::decode("  " + coreStatus().text() + "\n"));
}

// Texts the direct reader leaves to the tree, or reads itself, decode as the tree decodes them.
TEST(Status, DirectReadingAgreesWithTheTree) {
  const std::string body = coreStatus().text();
  // Replaces the first occurrence of `from` in the serialized body, so the patterns have to match
  // the spacing and key order text() writes. A pattern that is not found fails the test; EXPECT is
  // used because ASSERT cannot leave a lambda that returns a value.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = body;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  std::string longRow = "0";  // longer than a row the reader keeps on its own stack
  // Gives 70 numbers in all: the 0 and then 69 multiples of 1000003.
  for (int i = 1; i < 70; ++i) longRow += "," + std::to_string(i * 1000003);
  // Entries 2, 6, 9 and 10, counted from 0, are picked by index further down, so an insertion
  // before them shifts those checks.
  const std::string texts[] = {
      body,
      " \n\t" + body + "\r\n",
      with("\"Olga's phone\"", "\"Olga\\\"s \\/ph\\tone\\q\""),
      with("\"Olga's phone\"", "\"\\u041E\\ud83c\\udfa7\\udfa7\""),
      with("\"Olga's phone\"", "\"bad \xff utf\xc3\""),
      with("\"Band\"", "\"Страна\\\xd0\x96\""),
      with("\"dir\":", "\"dir\": 5, \"dir\":"),
      with("\"dir\":", "\"dir\": \"first\", \"dir\":"),
      with("\"presets\":3", "\"presets\":3,\"presets\":null"),
      with("\"padColors\":{", "\"padColors\":{\"c\":[[\"x\"]],"),
      with("\"padColors\":{", "\"padColors\":5,\"pc\":{"),
      with("\"padRoles\":{", "\"padRoles\":{\"Pad A\":\"deck2\","),
      with("\"padRoles\":{", "\"padRoles\":{\"Pad A\":7,"),
      with("\"numDecks\":2", "\"numDecks\":[[[[[[{\"a\":[null,true,-1e5,\"\\u0041\"]}]]]]]]"),
      with("\"numDecks\":2", "\"numDecks\":" + std::string(300, '[') + std::string(300, ']')),
      with("\"presets\":3", "\"presets\":+3"),
      with("\"presets\":3", "\"presets\":3.0"),
      with("\"presets\":3", "\"presets\":1e400"),
      with("\"presets\":3", "\"presets\":9223372036854775808"),
      with("\"presets\":3", "\"presets\":-0"),
      with("\"presets\":3", "\"presets\":007"),
      with("\"presets\":3", "\"presets\":1234567890123456"),
      with("\"presets\":3", "\"presets\":3e0"),
      with("\"presets\":3", "\"presets\":-999999999999999"),
      with("\"c\":[[1,2]", "\"c\":[[" + longRow + "]"),
      with("\"c\":[[1,2]", "\"c\":[[" + longRow + ",2.5]"),
      with("\"bpm\":123.5", "\"bpm\":0123.50"),
      with("\"bpm\":123.5", "\"bpm\":.5"),
      with("\"bpm\":123.5", "\"bpm\":-"),
      with("\"requested\":null", "\"requested\":nul"),
      with("\"otherRemotes\":[\"Pult\"]", "\"otherRemotes\":[\"Pult\",]"),
      with("\"otherRemotes\":[\"Pult\"]", "\"otherRemotes\":null"),
      body + "x",
      body.substr(0, body.size() - 1),
  };
  // Two failures also compare equal, so the lines below pin down some outcomes themselves.
  for (const std::string& t : texts) EXPECT_EQ(Status::decode(t), decodeBody<Status>(t)) << t;
  EXPECT_TRUE(Status::decode(texts[2]));
  // The last of two equal keys wins, even over an earlier one of the wrong type: the 5 is passed
  // over for the path.
  EXPECT_EQ(Status::decode(texts[6])->dir, "/opt/marovek/resources");
  EXPECT_TRUE(Status::decode(texts[9])->padColors);
  // Here padColors is 5 and the real table has moved to the unknown key pc.
  EXPECT_FALSE(Status::decode(texts[10])->padColors);
  for (const std::string& t : texts) {
    // Leaves out the variant ending in 2.5, whose fraction makes the colours absent; the plain
    // long row has to keep all 70 numbers.
    if (t.find(",2.5]") == std::string::npos && t.find(longRow) != std::string::npos) {
      EXPECT_EQ(Status::decode(t)->padColors->c->at(0).size(), 70u);
    }
  }
}

// The second item covers an empty list, an empty text, a null n and an unknown key.
const char* const PRESETS = R"({
  "presets": [{"file": "/m/a.mp3", "k": [1, 2, 3], "c": 4, "key": "Am", "n": 9},
              {"file": "/m/b.mp3", "k": [], "c": 0, "key": "", "n": null, "x": 1}],
  "decks": [{"file": "/m/a.mp3", "title": "A", "artist": "B", "key": "Am"}]
})";

TEST(PresetList, Decodes) {
  std::optional<PresetList> p = PresetList::decode(PRESETS);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->presets.size(), 2u);
  EXPECT_EQ(p->presets[0], (PresetList::Item{"/m/a.mp3", {1, 2, 3}, 4, "Am", 9}));
  EXPECT_EQ(p->presets[1], (PresetList::Item{"/m/b.mp3", {}, 0, "", std::nullopt}));
  EXPECT_EQ(p->decks, (std::vector<PresetList::Deck>{{"/m/a.mp3", "A", "B", "Am"}}));
}

TEST(PresetList, RulesTable) {
  // n may be null, as in the second item, yet text there fails the whole list: a bad item is not
  // just skipped.
  const Case cases[] = {
      {"item without key", "presets.0.key", {}, false},
      {"c null", "presets.0.c", JS(), false},
      {"k with 1.5", "presets.0.k", *JS::parse("[1.5]"), false},
      {"n text", "presets.0.n", JS("9"), false},
      {"deck without artist", "decks.0.artist", {}, false},
      {"no decks", "decks", {}, false},
  };
  for (const Case& c : cases) {
    JS body = *JS::parse(PRESETS);
    edit(body, c.path, c.value);
    EXPECT_EQ(PresetList::decode(body.text()).has_value(), c.decodes) << c.what;
  }
}

TEST(PresetList, ItemEqualityAndHash) {
  using Item = PresetList::Item;
  Item a{"/m/a.mp3", {1, 2}, 4, "Am", std::nullopt};
  Item order = a;
  order.k = {2, 1};
  Item zero = a;
  // 0 is a value, so it differs from an absent n.
  zero.n = 0;
  EXPECT_NE(a, order);
  EXPECT_NE(a, zero);
  EXPECT_EQ(a, Item(a));
  // Four go in and the copy of `a` falls together with `a`, leaving 3; that needs equal items to
  // have equal hashes.
  std::unordered_set<Item> set{a, order, zero, Item(a)};
  EXPECT_EQ(set.size(), 3u);
  std::unordered_set<Level> levels{Level::ok, Level::bad, Level::ok};
  EXPECT_EQ(levels.size(), 2u);
}

}  // namespace
}  // namespace marovek::app

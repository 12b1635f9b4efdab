// master.sqlite of both schema generations read through SeratoDB and checked against the facts
// its generator recorded while building it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/core/library/SeratoTestUtil.h"
#include "tools/core/library/SeratoDB.h"

namespace marovek {
namespace {

// Splits on commas and drops empty pieces, so an empty manifest field gives an empty list and
// "3,,5" gives {3, 5}. std::stoll throws on a piece that doesn't start with a number.
std::vector<int64_t> ids(const std::string& csv) {
  std::vector<int64_t> out;
  std::stringstream s(csv);
  std::string x;
  while (std::getline(s, x, ','))
    if (!x.empty()) out.push_back(std::stoll(x));
  return out;
}

// Keeps order and duplicates, so comparing the result with ids() checks the sequence as well as
// the members.
std::vector<int64_t> fixtureAssetIds(const std::vector<SeratoDB::Track>& tracks) {
  std::vector<int64_t> out;
  for (const auto& t : tracks) out.push_back(t.a);
  return out;
}

class SeratoFixture : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    facts_ = test::manifest(GetParam());
    // manifest() returns an empty list when its file can't be opened; this stops the test here,
    // before the bodies index of(...)[0].
    ASSERT_GT(facts_.size(), 20u);
    db_ = SeratoDB::init(test::masterOf(GetParam()));
    ASSERT_TRUE(db_);
  }
  // The matching rows keep their kind at index 0, so the values start at f[1].
  std::vector<std::vector<std::string>> of(const std::string& kind) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : facts_)
      if (f[0] == kind) out.push_back(f);
    return out;
  }
  std::vector<std::vector<std::string>> facts_;
  std::shared_ptr<SeratoDB> db_;
};

TEST_P(SeratoFixture, SchemaAndCodes) {
  const int64_t schema = std::stoll(of("schema")[0][1]);
  EXPECT_EQ(db_->schema, schema);
  EXPECT_TRUE(db_->supported());
  // Without Serato's version the active list's table shape decides.
  EXPECT_EQ(db_->ty().all, schema == 203 ? 7 : 6);
  EXPECT_EQ(db_->v5("list_all"), schema == 203);
  EXPECT_EQ(db_->searchText(30), schema == 203 ? std::optional<std::string>("") : std::nullopt);
  EXPECT_NE(db_->inode(), 0u);
  EXPECT_EQ(db_->inode(), SeratoDB::inode(test::masterOf(GetParam())));
}

TEST_P(SeratoFixture, Panel) {
  std::vector<SeratoDB::Crate> want;
  // Fields 1 to 7 follow the member order of SeratoDB::Crate, which is filled positionally; flags
  // are written as "1" when true.
  for (const auto& f : of("panel"))
    want.push_back({std::stoll(f[1]), f[2], std::stoi(f[3]), f[4] == "1", std::stoll(f[5]),
                    f[6] == "1", f[7] == "1"});
  EXPECT_EQ(db_->panel(), want);
  EXPECT_EQ(db_->favorites(), ids(of("favorites")[0][1]));
  // 14 crates, 2 expanded, highest id 180, Σ(list_order·7 + parent), 2 locations with a URI.
  EXPECT_EQ(db_->panelSig(), "14|2|180|1823|2");
}

TEST_P(SeratoFixture, TrackListsInSeratosOrder) {
  for (const auto& f : of("tracks")) {
    const auto tracks = db_->tracks(f[2], f[3]);
    EXPECT_EQ(fixtureAssetIds(tracks), ids(f[4])) << "context " << f[1] << " " << f[2];
    // "-" means the manifest makes no claim about the flag. It is read right after tracks(),
    // before the next list is loaded.
    if (f[5] != "-") {
      EXPECT_EQ(db_->orderApprox, f[5] == "1") << "context " << f[1];
    }
  }
  for (const auto& f : of("count")) EXPECT_EQ(db_->count(f[1]), std::stoll(f[2]));
}

TEST_P(SeratoFixture, ContainersOfLists) {
  for (const auto& f : of("which")) {
    std::vector<int64_t> cands;
    // The candidates run from field 2 to the end of the row, so a row holding just the context
    // expects none.
    for (size_t k = 2; k < f.size(); ++k) cands.push_back(std::stoll(f[k]));
    std::string table;
    // A "which" row carries no table name, so it is taken from the "tracks" row of the same
    // context; without one it stays empty.
    for (const auto& t : of("tracks"))
      if (t[1] == f[1]) table = t[2];
    const auto w = db_->whichContainer({std::stoll(f[1]), table, ""});
    EXPECT_EQ(w.candidates, cands) << "context " << f[1];
    // The first candidate wins: {30, 45} expects 30, and an empty list expects nullopt.
    EXPECT_EQ(w.container, cands.empty() ? std::nullopt : std::optional<int64_t>(cands[0]));
  }
}

TEST_P(SeratoFixture, ActivePrepareAndStems) {
  const auto act = of("active")[0];
  const auto a = db_->active();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ctx, std::stoll(act[1]));
  EXPECT_EQ(a->kind, act[2]);
  EXPECT_EQ(a->table, "list_all");
  EXPECT_EQ(a->index, "idx_all");
  EXPECT_FALSE(a->sel);
  EXPECT_EQ(db_->activeCount(), std::stoll(of("active_count")[0][1]));
  EXPECT_EQ(db_->stemsContext(), std::stoll(of("stems")[0][1]));
  const auto p = of("prepare")[0];
  const auto prep = db_->prepare();
  EXPECT_EQ(prep.ctx, std::stoll(p[1]));
  EXPECT_EQ(prep.sel, std::stoll(p[2]));
  EXPECT_EQ(fixtureAssetIds(prep.tracks), ids(p[3]));
}

TEST_P(SeratoFixture, NaturalOrderAgreesWithTheGenerator) {
  std::vector<std::string> names;
  for (const auto& f : of("name")) names.push_back(f[1]);
  // Without enough names the loops below would pass without comparing anything.
  ASSERT_GT(names.size(), 20u);
  // Compares every pair, not just neighbours, so an ordering that isn't transitive shows up too.
  // Equal names are allowed, hence LE.
  for (size_t a = 0; a < names.size(); ++a)
    for (size_t b = a + 1; b < names.size(); ++b)
      EXPECT_LE(SeratoDB::natural(names[a], names[b]), 0) << names[a] << " / " << names[b];
}

// The suffix comes from the position in Values, so reordering the homes would swap the labels.
INSTANTIATE_TEST_SUITE_P(Schemas, SeratoFixture, testing::Values(MASTER_202_HOME, MASTER_203_HOME),
                         [](const auto& info) { return info.index == 0 ? "s202" : "s203"; });

}  // namespace
}  // namespace marovek

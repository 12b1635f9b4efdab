#include "tests/tools/app/report/UploadTest.h"

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

// A server that takes the whole report and never answers: after 30 s without a byte the upload
// is given up, the archive lands on the Desktop and the failure text is shown.
TEST_F(Upload, NeverAnsweredGivesUpAfterThirtySeconds) {
  maker->answer(test::FakeMaker::NEVER);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send("MAROVEK Report T", "Debian", std::chrono::seconds(60)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(45));
  ASSERT_EQ(maker->requests().size(), 1u);
  EXPECT_TRUE(maker->requests()[0].body == zip);
  EXPECT_EQ(asked.back().message.toStdString(), FAILED);
  EXPECT_TRUE(slurp(AppReport::desktop() + "/MAROVEK Report T.zip") == zip);
}

}  // namespace
}  // namespace marovek::app

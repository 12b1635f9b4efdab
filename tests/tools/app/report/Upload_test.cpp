#include "tests/tools/app/report/UploadTest.h"

#include "tools/app/Updates.h"

namespace marovek::app {
namespace {

namespace fs = std::filesystem;

const std::string NAME = "MAROVEK Report 2026-12-14 21.07";

// One request per send, over TLS verified against the fake's own certificate: POST of the
// archive's bytes as application/zip, each X-MAROVEK header once and percent-encoded (letters
// of any script kept, an empty note sent empty). Only 200 counts as sent (the archive goes);
// 201 and 500 save it to the Desktop with the failure text, replacing a same-named file.
TEST_F(Upload, HeadersBodyAndStatus) {
  // No property list beside the test programs: the version is " ()".
  ASSERT_EQ(Updates::installedVersion(Updates::bundle()), " ()");
  std::string onDesktop = AppReport::desktop() + "/" + NAME + ".zip";
  std::ofstream(onDesktop) << "an older report";
  struct Case {
    int status;
    const char* note;
    const char* sentNote;
  } cases[] = {
      {500, "Привет, мир!", "Привет%2C%20мир%21"},
      {201, "", ""},
      {200, "crossfader/EQ: 50%", "crossfader%2FEQ%3A%2050%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    maker->answer(c.status);
    note = QString::fromUtf8(c.note);
    size_t before = maker->requests().size();
    ASSERT_TRUE(send(NAME, "Debian GNU/Linux 12 (bookworm) \u00b7 ThinkPad X1"));
    std::vector<test::FakeMaker::Request> got = maker->requests();
    ASSERT_EQ(got.size(), before + 1);
    const test::FakeMaker::Request& r = got.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/marovek/report");
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_TRUE(r.body == zip) << "the body is not the archive's bytes (" << r.body.size() << ")";
    for (const char* h : {"X-MAROVEK-Version", "X-MAROVEK-System", "X-MAROVEK-Note",
                          "X-MAROVEK-File"})
      EXPECT_EQ(r.count(h), 1u) << h;
    EXPECT_EQ(r.header("X-MAROVEK-Version"), "%20%28%29");
    EXPECT_EQ(r.header("X-MAROVEK-System"),
              "Debian%20GNU%2FLinux%2012%20%28bookworm%29%20%C2%B7%20ThinkPad%20X1");
    EXPECT_EQ(r.header("X-MAROVEK-Note"), c.sentNote);
    EXPECT_EQ(r.header("X-MAROVEK-File"), "MAROVEK%20Report%202026%2D12%2D14%2021%2E07");

    EXPECT_FALSE(fs::exists(tmp() + "/" + NAME + ".zip"));
    if (c.status == 200) {
      EXPECT_EQ(asked.back().message, "Report sent");
      EXPECT_EQ(asked.back().informative, "Thank you! MAROVEK will look into it.");
      fs::remove(onDesktop);
    } else {
      EXPECT_EQ(asked.back().message.toStdString(), FAILED);
      EXPECT_TRUE(slurp(onDesktop) == zip);
      ASSERT_FALSE(revealed.empty());
      EXPECT_EQ(revealed.back(), onDesktop);
    }
  }
  EXPECT_FALSE(fs::exists(onDesktop));  // the 200 left nothing on the Desktop
}

// Certificates are verified: a server the client has no reason to trust gets no request, and
// the report lands on the Desktop as a failed send.
TEST_F(Upload, UntrustedServerGetsNothing) {
  test::FakeMaker other;
  struct Case {
    const char* what;
    const char* certFile;
  } cases[] = {
      {"system list only", nullptr},
      {"another server's certificate", other.certFile.c_str()},
      {"no such file", "/nonexistent/cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.certFile) ::setenv("SSL_CERT_FILE", c.certFile, 1);
    else ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(send(NAME, "Debian"));
    EXPECT_EQ(asked.back().message.toStdString(), FAILED);
    EXPECT_TRUE(slurp(AppReport::desktop() + "/" + NAME + ".zip") == zip);
  }
  EXPECT_TRUE(maker->requests().empty());
}

}  // namespace
}  // namespace marovek::app

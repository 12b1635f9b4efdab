// Requests served while others are stuck: tag reads on a mount that hangs, decodes held in the
// decoder. The stuck ones are played by a stand-in for the media operations that blocks on
// files named so; every other request goes to the real operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/tools/media/MediaBytes.h"
#include "tools/media/MediaRequests.h"
#include "tools/media/MediaService.h"
#include "tools/media/PcmDecoder.h"

namespace marovek {
namespace {

using namespace std::chrono_literals;

const std::string TRACK = std::string(MAROVEK_BINARY_DIR) + "/fixtures/media/tone.mp3";

// The replies by id, and the gate that holds the stuck requests; a test that stops early opens
// it on the way out (through OpenAtEnd, made after the service), so that the service can go.
class Scene {
 public:
  // Tests wait for the replies of the calls they let go before the scene goes.
  ~Scene() { open(); }
  MediaService::Send send() {
    return [this](JS reply) {
      std::lock_guard lock(m_);
      const JS* id = reply["id"];
      replies_.emplace(id && id->string() ? *id->string() : "?", std::move(reply));
      cv_.notify_all();
    };
  }
  // Blocks on files whose names hold "hung" or "stuck" until the gate opens.
  MediaService::Run run() {
    return [this](const std::string& op, const JS& request) {
      const std::string file = MediaRequests::file(op, request);
      if (file.find("hung") != std::string::npos || file.find("stuck") != std::string::npos) {
        std::unique_lock lock(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      return MediaRequests::run(op, request);
    };
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests have been held at the gate.
  bool entered(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  // The first reply of `id`, once it has come.
  std::optional<JS> reply(const std::string& id) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 60s, [&] { return replies_.count(id) > 0; })) return std::nullopt;
    return replies_.find(id)->second;
  }
  int count(const std::string& id) {
    std::lock_guard lock(m_);
    return int(replies_.count(id));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<std::string, JS> replies_;
  bool open_ = false;
  int entered_ = 0;
};

struct OpenAtEnd {
  Scene& scene;
  ~OpenAtEnd() { scene.open(); }
};

JS request(const std::string& op, const std::string& file) {
  return JS::Object{{"op", op}, {"file", file}};
}

std::string text(const std::optional<JS>& reply, const char* member) {
  const JS* v = reply ? (*reply)[member] : nullptr;
  return v ? v->text() : "(none)";
}

class MediaServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { setConverterSettings({}); }
  test::TempDir dir_;
};

// A tag read on a mount that hangs is answered by the time-out with what an unreadable file
// gives, and its thread is left behind, counted; meanwhile the user's reads are served.
TEST_F(MediaServiceTest, HungTagReadsAreAnsweredByTheDeadlineWhileOthersAreServed) {
  Scene scene;
  MediaService service(scene.send(), {.processors = 2, .run = scene.run()});
  OpenAtEnd opener{scene};
  // On a file system of its own, as a share is: one that hangs holds back only its own files.
  const std::string hung = "/proc/hung.mp3";
  for (int i = 1; i <= 3; ++i)
    service.submit(JS("hung" + std::to_string(i)), "tags", request("tags", hung));
  ASSERT_TRUE(scene.entered(3));
  // Served while the three are held, long before their deadline.
  service.submit(JS("user"), "tags", request("tags", TRACK));
  auto user = scene.reply("user");
  EXPECT_EQ(text(user, "r"), MediaRequests::tagsJSON(TRACK).text());
  EXPECT_EQ(scene.count("hung1") + scene.count("hung2") + scene.count("hung3"), 0);

  // With a short time-out, two more are answered by it and left behind.
  setConverterSettings({.program = "", .timeoutSeconds = 0.3});
  service.submit(JS("late1"), "tags", request("tags", hung));
  service.submit(JS("late2"), "tags", request("tags", hung));
  const std::string empty = R"({"cues":[],"loops":[],"grid":null,"bpm":null,"key":null})";
  EXPECT_EQ(text(scene.reply("late1"), "r"), empty);
  EXPECT_EQ(text(scene.reply("late2"), "r"), empty);
  EXPECT_EQ(service.abandoned(), 2);
  service.submit(JS("after"), "tags", request("tags", TRACK));
  EXPECT_EQ(text(scene.reply("after"), "r"), MediaRequests::tagsJSON(TRACK).text());

  // Let go, every read ends: those still within their deadline answer, the others stay
  // answered once.
  scene.open();
  for (const char* id : {"hung1", "hung2", "hung3"}) EXPECT_EQ(text(scene.reply(id), "r"), empty);
  for (int i = 0; i < 6000 && service.abandoned() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.abandoned(), 0);
  for (const char* id : {"hung1", "late1", "late2", "user"}) EXPECT_EQ(scene.count(id), 1) << id;
}

// With every decode thread held, requests that need none are still answered at once.
TEST_F(MediaServiceTest, RefusalsAndChecksNeedNoDecodeThread) {
  Scene scene;
  // One processor and three decodes at once: four threads, all held below.
  MediaService service(scene.send(), {.processors = 1, .run = scene.run()});
  OpenAtEnd opener{scene};
  const std::string stuck = dir_.write("stuck.mp3", {1, 2, 3});
  for (int i = 1; i <= 4; ++i)
    service.submit(JS("stuck" + std::to_string(i)), "waveform", request("waveform", stuck));
  ASSERT_TRUE(scene.entered(4));

  const std::string fifo = dir_.path() + "/fifo.mp3", device = dir_.path() + "/zero.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", device);
  struct Case {
    const char* id;
    JS request;
    std::string member, want;
  } cases[] = {
      {"fifo", request("waveform", fifo), "e", R"("afconvert: код 1")"},
      {"device", request("detect", device), "e", R"("afconvert: код 1")"},
      {"no file", JS::Object{{"op", "waveform"}}, "e", R"("нет file")"},
      {"unknown op", request("spectrum", TRACK), "e", R"("неизвестная команда spectrum")"},
      {"tags", request("tags", TRACK), "r", MediaRequests::tagsJSON(TRACK).text()},
  };
  for (const auto& c : cases) service.submit(JS(c.id), *c.request["op"]->string(), c.request);
  for (const auto& c : cases) EXPECT_EQ(text(scene.reply(c.id), c.member.c_str()), c.want) << c.id;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(scene.count("stuck" + std::to_string(i)), 0);
  scene.open();
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(scene.reply("stuck" + std::to_string(i)));
}

}  // namespace
}  // namespace marovek

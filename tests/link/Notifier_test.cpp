// The notifier runs notify-send from PATH, one at a time, without waiting for it.
#include "link/Notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Queue.h"

namespace marovek::link {
namespace {

using namespace std::chrono_literals;

TEST(LinkNotifier, OneAtATimeFromPathReapedWithoutWaiting) {
  auto dir = std::filesystem::temp_directory_path() / ("notifier-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "log").string();
  {
    // Each argument goes on its own line, so the log shows both their order and where one ends.
    // The temporary stream closes with the statement, so the script is complete before it is run.
    std::ofstream(dir / "notify-send")
        << "#!/bin/sh\nsleep 0.3\nfor a in \"$@\"; do echo \"$a\" >> '" << log << "'; done\n";
  }
  ::chmod((dir / "notify-send").c_str(), 0755);
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.string() + ":" + saved).c_str(), 1);

  Notifier n;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(n.show("Anna wants to control Serato", "Allow it."));
  // The script sleeps 300 ms, so a show that waited for it would exceed 250 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);           // not waited for
  EXPECT_FALSE(n.show("Bob wants to control Serato", "Allow it."));  // the first still runs
  // The condition itself starts the second run: it is refused until the first ends.
  EXPECT_TRUE(Queue::runMainUntil([&] { return n.show("Cleo", "text"); }, 5s));
  auto text = [&] {
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    return ss.str();
  };
  // "text" is Cleo's last argument, so the log is complete once it ends so.
  EXPECT_TRUE(Queue::runMainUntil([&] { return text().ends_with("text\n"); }, 5s));
  // Bob is missing: a refused message is dropped, not queued.
  EXPECT_EQ(text(),
            "--app-name=MAROVEK Remote\nAnna wants to control Serato\nAllow it.\n"
            "--app-name=MAROVEK Remote\nCleo\ntext\n");

  ::setenv("PATH", "/nonexistent", 1);
  // A fresh notifier has nothing running, so false here means notify-send was not found.
  Notifier none;
  EXPECT_FALSE(none.show("x", "y"));
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marovek::link

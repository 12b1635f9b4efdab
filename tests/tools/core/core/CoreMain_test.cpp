/*
 * Checks which texts are read as a port number and which are refused.
 */
#include "tools/core/CoreMain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marovek {
namespace {

TEST(CoreMain, RemotePort) {
  // Leading zeros do not matter, however many: "000080" gives 80. One plus sign is allowed. Port 0
  // is a valid answer, distinct from the nullopt of a refusal.
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"0", 0},
      {"47401", 47401},
      {"+80", 80},
      {"65535", 65535},
      {"00080", 80},
      {"000080", 80},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"123456", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"port", std::nullopt},
      {"8o", std::nullopt},
      {"++80", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(CoreMain::remotePort(text), port) << text;
}

}  // namespace
}  // namespace marovek

/*
 * Registers services with the mDNS daemon and checks them from outside by running avahi-browse and
 * parsing its output. A test creates a registration, then either pumps its socket by hand through
 * waitResult or serves it on the main queue, until the callback stores a result. Browsing is
 * repeated because an announcement or a withdrawal takes time to show. The tests need a running
 * daemon and the avahi-browse tool.
 */
#include "platform/dnssd/DnsServiceRegistration.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Queue.h"

namespace marovek {
namespace {

using Reg = DnsServiceRegistration;

const char* TYPE = "_marovektest._tcp";

// The process id and a random number keep runs on the same network, or one soon after another,
// from colliding on a name, which would turn a plain announcement into a conflict.
std::string uniqueName(const std::string& base) {
  std::random_device rd;
  return base + " " + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
}

// Runs the registration's socket until the daemon has answered once.
std::optional<Reg::Result> waitResult(Reg& reg, std::optional<Reg::Result>& slot) {
  // At most 100 polls of 100 ms, so a silent daemon costs about ten seconds and leaves the slot
  // empty for the caller's assertion. The slot is filled by the registration's callback, and
  // process is called only when the socket has something to read.
  for (int i = 0; i < 100 && !slot; ++i) {
    pollfd p{reg.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      EXPECT_EQ(reg.process(), Reg::NO_ERROR);
    }
  }
  return slot;
}

// avahi-browse escapes bytes outside [A-Za-z0-9-_] as \DDD (decimal) and '.' / '\' as \. \\.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three digits are one byte, not one character: the middle dot arrives as \194\183 and becomes
    // the two UTF-8 bytes C2 B7. The index skips the digits here and the loop steps past the last
    // one.
    if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit(s[i + 1]) && isdigit(s[i + 2]) &&
        isdigit(s[i + 3])) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Must run before unescape: a ';' inside a name is still written \059 at that point and so doesn't
// split the field.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  // Runs one step past the last character so that the final field is stored too. Empty fields are
  // kept, as callers pick fields by position: "a;;b" gives "a", "" and "b".
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ';') {
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return f;
}

// The resolved line ("=;…") avahi-browse prints for the instance `name`, if any.
std::optional<std::vector<std::string>> browse(const std::string& name) {
  // avahi-browse can wait for ever on a resolver of a service withdrawn while it looks.
  std::string cmd = std::string("timeout 10 avahi-browse -rpt ") + TYPE + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::optional<std::vector<std::string>> found;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    auto fields = split(line);
    // Field 3 is the name, 4 the type, 8 the port and 9 the TXT data, hence at least ten fields.
    // If the service shows up on several interfaces, the last line wins.
    if (fields.size() >= 10 && fields[0] == "=" && unescape(fields[3]) == name) found = fields;
  }
  pclose(f);
  return found;
}

// Waits for the name to appear or to go, as `present` says: twenty browses with a 250 ms pause
// after each miss, then a last one whose outcome is returned whatever it is. Callers therefore
// still have to check the result.
std::optional<std::vector<std::string>> browseUntil(const std::string& name, bool present) {
  for (int i = 0; i < 20; ++i) {
    auto r = browse(name);
    if (r.has_value() == present) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return browse(name);
}

TEST(DnsServiceRegistration, AnnouncesWithPortAndTxtThenWithdraws) {
  // A name with spaces and a non-ASCII middle dot, as the programs announce themselves.
  const std::string name = uniqueName("MAROVEK Remote \u00b7 test");
  std::optional<Reg::Result> result;
  int32_t err = 1;
  auto reg = Reg::create(
      {name, TYPE, "", 47555, Reg::txtRecord({"udp=47400"})},
      [&](const Reg::Result& r) { result = r; }, &err);
  ASSERT_TRUE(reg) << "error " << err;
  EXPECT_EQ(err, Reg::NO_ERROR);
  ASSERT_GE(reg->fd(), 0);
  ASSERT_TRUE(waitResult(*reg, result));
  EXPECT_EQ(result->error, Reg::NO_ERROR);
  EXPECT_EQ(result->name, name);

  auto line = browseUntil(name, true);
  ASSERT_TRUE(line) << "not seen by avahi-browse";
  EXPECT_EQ((*line)[4], TYPE);
  EXPECT_EQ((*line)[8], "47555");
  // avahi-browse prints each TXT string in double quotes, so they are part of the expected text.
  EXPECT_EQ((*line)[9], "\"udp=47400\"");

  reg->withdraw();
  EXPECT_EQ(reg->fd(), -1);
  reg->withdraw();  // idempotent
  EXPECT_FALSE(browseUntil(name, false)) << "still announced after withdraw";
}

TEST(DnsServiceRegistration, EmptyTxtRecordOfOneZeroByte) {
  const std::string name = uniqueName("tarnwick-helper @ test");
  std::optional<Reg::Result> result;
  // A zero length byte is one empty string, the usual wire form of a TXT record without data. It
  // is built by count because a "\0" literal would convert to an empty std::string.
  auto reg = Reg::create({name, TYPE, "", 47556, std::string(1, '\0')},
                         [&](const Reg::Result& r) { result = r; });
  ASSERT_TRUE(reg);
  ASSERT_TRUE(waitResult(*reg, result));
  EXPECT_EQ(result->error, Reg::NO_ERROR);
  auto line = browseUntil(name, true);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)[8], "47556");
}

TEST(DnsServiceRegistration, SecondAnnouncementOfOneNameReportsConflict) {
  const std::string name = uniqueName("conflict");
  std::optional<Reg::Result> first, second;
  auto a = Reg::create({name, TYPE, "", 47557, ""}, [&](const Reg::Result& r) { first = r; });
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitResult(*a, first));
  ASSERT_EQ(first->error, Reg::NO_ERROR);

  int32_t err = 1;
  auto b = Reg::create(
      {name, TYPE, "", 47558, ""}, [&](const Reg::Result& r) { second = r; }, &err);
  // The conflict may be known at once, giving no object and the code in err, or only later through
  // the callback. Both count as a correct report.
  if (b) {
    ASSERT_TRUE(waitResult(*b, second));
    EXPECT_EQ(second->error, Reg::ERR_NAME_CONFLICT);
    EXPECT_EQ(second->name, name);
  } else {
    EXPECT_EQ(err, Reg::ERR_NAME_CONFLICT);
  }
  // The first announcement stands, with its own port; no renamed copy appears.
  auto line = browseUntil(name, true);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)[8], "47557");
  EXPECT_FALSE(browse(name + " #2"));
}

TEST(DnsServiceRegistration, MalformedTxtRecordIsRefused) {
  // A length byte that runs past the end of the record.
  int32_t err = 0;
  // The first byte announces nine bytes of text, but only the three of "udp" follow.
  auto reg = Reg::create(
      {
          uniqueName("badtxt"),
          TYPE,
          "",
          47559,
          std::string("\x09udp"),
      },
      nullptr, &err);
  EXPECT_FALSE(reg);
  EXPECT_NE(err, Reg::NO_ERROR);
}

TEST(DnsServiceRegistration, ServedOnTheMainQueueAndWithdrawnFromItsCallback) {
  const std::string name = uniqueName("served");
  std::optional<Reg::Result> result;
  // Declared ahead of create so that the callback can capture it. The callback dereferences it, so
  // it must not run before the assignment below is done.
  std::unique_ptr<Reg> reg;
  reg = Reg::create({name, TYPE, "", 47560, ""}, [&](const Reg::Result& r) {
    result = r;
    // Closes the socket while the handler reading from it is still on the call stack, which the
    // registration has to survive.
    reg->withdraw();  // e.g. on a conflict
  });
  ASSERT_TRUE(reg);
  reg->serveOn(Queue::main());
  ASSERT_TRUE(Queue::runMainUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(result->error, Reg::NO_ERROR);
  EXPECT_EQ(reg->fd(), -1);
  Queue::runMainFor(std::chrono::milliseconds(100));  // nothing more is read from the closed socket
  EXPECT_FALSE(browseUntil(name, false));
}

}  // namespace
}  // namespace marovek

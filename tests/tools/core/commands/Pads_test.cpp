// The pad table: owner by stamp and silence, the compressed form, and the relay.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/core/commands/CommandsFixture.h"
#include "tools/core/Wifi.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;
using K = PhoneMessage::Kind;

// Raw DEFLATE (no header) of the bytes, or with a zlib header when `wrapped`.
std::string deflateRaw(const std::string& in, bool wrapped = false) {
  // The zeroed struct leaves zlib's allocator pointers null, which makes zlib use its own
  // malloc-based ones.
  z_stream z{};
  // Negative window bits ask for a bare DEFLATE stream; positive 15 adds the zlib header and
  // trailing checksum.
  deflateInit2(&z, 9, Z_DEFLATED, wrapped ? 15 : -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for these settings, so it must follow deflateInit2. A buffer of
  // that size lets the single Z_FINISH call below complete, after which the text is cut to the
  // bytes really written.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The key order is fixed as c then u, because the tests compare whole texts: table("A1", 5) gives
// {"c":["A1"],"u":5}. With nullopt the u key is left out altogether.
std::string table(const std::string& who, std::optional<double> u) {
  JS::Object o{{"c", JS::Array{JS(who)}}};
  if (u) o.emplace_back("u", *u);
  return JS(std::move(o)).text();
}

// Gives the core a bare Wifi object, so that the table relayed to the phones can be read back from
// smcState.
class Pads : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    core->wifi = std::make_shared<Wifi>();
  }
  // The message kind must match the form of the text, since it tells the receiver whether to
  // inflate.
  void send(const std::string& from, const std::string& text, bool deflated = false) {
    commandText(deflated ? K::smcTableDeflated : K::smcTablePlain,
                deflated ? deflateRaw(text) : text, from);
  }
};

TEST_F(Pads, OwnerKeepsTheTableUntilANewStampOrSilence) {
  send("A", table("A1", 5));
  clock.advance(1s);
  // Stamps are not compared between senders: B's 9 is above A's 5, yet this first table from B
  // does not displace an owner heard one second ago.
  send("B", table("B1", 9));
  EXPECT_EQ(core->smc.owner, "A");
  EXPECT_EQ(core->wifi->smcState->text(), table("A1", 5));
  EXPECT_EQ(core->smc.last->text(), table("A1", 5));

  clock.advance(1s);
  // B's own stamp moves from 9 to 10, and that change is what counts.
  send("B", table("B2", 10), true);  // a new stamp takes over, compressed or not
  EXPECT_EQ(core->smc.owner, "B");
  EXPECT_EQ(core->wifi->smcState->text(), table("B2", 10));
  // The last stamp of every sender is kept, not just the owner's.
  EXPECT_EQ(core->smc.u, (std::map<std::string, double>{{"A", 5}, {"B", 10}}));
}

TEST_F(Pads, SilentOwnerLosesTheTable) {
  send("A", table("A1", 5));
  clock.advance(10s);
  send("B", table("B1", 9));
  EXPECT_EQ(core->smc.owner, "A");  // exactly 10 s is not yet silent
  clock.advance(1s);
  // B repeats stamp 9, so only the 11 seconds since A's table can explain the change of owner.
  send("B", table("B1", 9));
  EXPECT_EQ(core->smc.owner, "B");
  EXPECT_EQ(core->wifi->smcState->text(), table("B1", 9));
}

TEST_F(Pads, TablesWithoutStampOrJson) {
  send("usb", table("U1", std::nullopt));
  // Without a stamp nothing marks this table as new, but the owner may replace its own table at
  // any time.
  send("usb", table("U2", std::nullopt));
  EXPECT_EQ(core->smc.owner, "usb");
  EXPECT_EQ(core->wifi->smcState->text(), table("U2", std::nullopt));
  // A text stamp counts as 0, so it is no change for the owner's peers either.
  send("P", R"({"u":"7"})");
  EXPECT_EQ(core->smc.u["P"], 0);
  EXPECT_TRUE(take().empty());
  // Text that is not JSON is logged with the sender's name and leaves the owner as it was.
  send("P", "{broken");
  EXPECT_EQ(take(), std::vector<std::string>{"SMC-PAD: плохая таблица пэдов от P"});
  EXPECT_EQ(core->smc.owner, "usb");
}

TEST_F(Pads, InflateAcceptsOnlyWholeStreamsWithinTheBound) {
  // The JSON around the 4990 letters adds 14 bytes, so a text of 5004 bytes packs into fewer than
  // 512 and inflating it yields far more than the input size.
  const std::string json = std::string("{\"u\":1,\"c\":\"") + std::string(4990, 'x') + "\"}";
  const std::string small = deflateRaw(json);
  ASSERT_LT(small.size(), 512u);
  const std::string big(20000, 'z');
  // Thirty million zero bytes shrink to some tens of kilobytes, so this input is small enough to
  // pass a 2 MiB limit on input and must be refused for its output.
  std::string bomb = deflateRaw(std::string(30'000'000, '\0'));
  ASSERT_GE(bomb.size(), 512u);

  struct Case {
    const char* name;
    std::string in;
    std::optional<size_t> outSize;
  };
  // The corrupt case starts with 0xFF, whose low bits name the reserved DEFLATE block type. The
  // empty stream is valid DEFLATE but yields no bytes, and that too counts as a failure. The
  // 3,000,000-byte input is above 2 MiB (2,097,152).
  const Case cases[] = {
      {"past the first buffer", small, json.size()},
      {"truncated", small.substr(0, small.size() - 3), std::nullopt},
      {"corrupt", std::string("\xFF\xFF\xFF\xFF") + small, std::nullopt},
      {"zlib header", deflateRaw(json, true), std::nullopt},
      {"empty", "", std::nullopt},
      {"empty stream", deflateRaw(""), std::nullopt},
      {"over 2 MiB", std::string(3'000'000, '\0'), std::nullopt},
      {"output beyond the bound", bomb, std::nullopt},
      {"well within the bound", deflateRaw(big), big.size()},
  };
  for (const auto& c : cases) {
    auto out = Core::inflateRaw(c.in);
    EXPECT_EQ(out ? std::optional<size_t>(out->size()) : std::nullopt, c.outSize) << c.name;
  }
  // The loop compares sizes only; this checks the content of one result.
  EXPECT_EQ(*Core::inflateRaw(small), json);
}

TEST_F(Pads, BrokenCompressedTableIsLogged) {
  send("A", table("A1", 1));
  // Ten bytes are only the front of the stream, so its end is never reached. The empty message
  // after it fails in the same way, and neither leaves a stamp for B.
  commandText(K::smcTableDeflated, deflateRaw(table("B1", 2)).substr(0, 10), "B");
  commandText(K::smcTableDeflated, "", "B");
  EXPECT_EQ(take(), (std::vector<std::string>{"SMC-PAD: таблица не распаковалась",
                                              "SMC-PAD: таблица не распаковалась"}));
  EXPECT_EQ(core->smc.owner, "A");
  EXPECT_FALSE(core->smc.u.contains("B"));
}

TEST_F(Pads, EventsGoToTheOwnerOnly) {
  std::vector<std::string> usb;
  core->usbSend = [&](const std::string& m) { usb.push_back(m); };
  core->padEvent("p1", true);  // no owner yet
  EXPECT_TRUE(usb.empty());

  send("usb", table("U", 1));
  core->padEvent("p1", true);
  core->padEvent("p2", false);
  // Each event sent over USB starts with these four bytes; what follows them is the encoded JSON,
  // so the checks below cut off four bytes before decoding.
  const Bytes head{0x7D, 'K', 'Q', 0x06};
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(Bytes(usb[0].begin(), usb[0].begin() + 4), head);
  EXPECT_EQ(PhoneMessage::decodeSkipping(usb[0].substr(4)), R"({"e":"p1","d":1})");
  EXPECT_EQ(PhoneMessage::decodeSkipping(usb[1].substr(4)), R"({"e":"p2","d":0})");

  // The clock has not moved, so usb is not silent and the first table only records stamp 2. The
  // second one changes it to 3 and takes over.
  send("phone-b", table("B", 2));
  send("phone-b", table("B", 3));
  ASSERT_EQ(core->smc.owner, "phone-b");
  core->padEvent("p3", true);  // to the Wi-Fi phone, whose Link is absent here
  // The count stays at 2: an event for another owner does not fall back to USB.
  EXPECT_EQ(usb.size(), 2u);
}

}  // namespace
}  // namespace marovek::test

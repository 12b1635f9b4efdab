// Serato's own remapping switched off for DJ hardware on the USB bus: a fake bus, Serato's
// preferences seeded, and the names the host counts as hardware Serato drives itself.
#include <signal.h>
#include <sys/resource.h>

#include "platform/Preferences.h"
#include "tests/tools/core/host/HostFixture.h"

namespace marovek::test {
namespace {

using namespace std::chrono_literals;

// Each test lays out a small tree of USB device files, seeds the preferences, lets the host check
// them, and reads back the preferences, the log lines and the record in remap-off.json. The check
// runs on a direct syncRemap call or, once the host is started, as the clock advances. The bus
// directory must be set on a host before its first check, which make does. The last two tests
// cover name matching and the device listing alone.
class Remap : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    bus = home + "/sys";
    fs::create_directories(bus);
  }
  // An empty vendor or id leaves that file out altogether, which makes a device without
  // identifiers. Values end in a newline, so the reader has to strip it to arrive at v2b73p0011.
  void device(const std::string& dir, const std::string& product, const std::string& vendor,
              const std::string& id) {
    spit(bus + "/" + dir + "/product", product + "\n");
    if (!vendor.empty()) spit(bus + "/" + dir + "/idVendor", vendor + "\n");
    if (!id.empty()) spit(bus + "/" + dir + "/idProduct", id + "\n");
  }
  void seed(const std::string& enabled, const std::string& disabled) {
    Preferences::Dict d{{"other", {std::string("kept")}},
                        {"midi_device_enabled", {enabled}},
                        {"midi_device_disabled", {disabled}}};
    ASSERT_TRUE(prefs.write(d));
  }
  // A second call gives a host with nothing in memory, while the files under home stay.
  void make() {
    makeHost();
    host->usbRoot = bus;
  }
  // The fallback tells a missing key from a list that was emptied to "".
  std::string pref(const char* key) { return prefs.text(key).value_or("<none>"); }

  std::string bus;
  Preferences prefs{"com.serato.seratodj"};
};

const char* LINE =
    "родные пульты Serato: выключено «Allow Serato Hardware Remapping» — DDJ-FLX4 (наш маппинг их "
    "не касается)";

TEST_F(Remap, NativeHardwareIsMovedToDisabledOnce) {
  device("1-1", "DDJ-FLX4", "2b73", "0011");
  device("1-2", "Launchpad", "1235", "0069");  // not DJ hardware
  device("1-3", "DJM-Apple", "05ac", "1234");  // Apple's: never
  device("1-4", "DDJ-NoIds", "", "");
  // Identifiers run together with no separator. Only the middle one should go, and the other two
  // close up in their old order.
  seed("v1235p0069v2b73p0011v05acp1234", "v1111p2222");
  make();
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "v1235p0069v05acp1234");
  EXPECT_EQ(pref("midi_device_disabled"), "v1111p2222v2b73p0011");
  EXPECT_EQ(pref("other"), "kept");
  EXPECT_EQ(count(LINE), 1u);
  EXPECT_EQ(slurp(hostSupportDir() + "/remap-off.json"), R"(["v2b73p0011"])");

  // Recorded devices are never looked at again, even when the user allows remapping anew.
  seed("v2b73p0011", "");
  // Past the 15 s between checks, so it is the record and not the interval that leaves the device
  // alone.
  advance(15s);
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  EXPECT_EQ(count(LINE), 1u);
  // And a new host remembers them.
  make();
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
}

TEST_F(Remap, NotWhileSeratoRunsNorWithoutConsentNorTooOften) {
  device("1-1", "DDJ-FLX4", "2b73", "0011");
  seed("v2b73p0011", "");
  startSerato();
  make();
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  ASSERT_TRUE(sim.quit());
  host->syncRemap();  // within 15 s of the last check
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  host->consent = false;
  advance(15s);
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  host->consent = true;
  // No time passes after the refused call, so a check refused for want of consent must not start
  // the 15 s interval.
  host->syncRemap();
  EXPECT_EQ(pref("midi_device_enabled"), "");
  EXPECT_FALSE(fs::exists(hostSupportDir() + "/remap-off.json") &&
               slurp(hostSupportDir() + "/remap-off.json") != R"(["v2b73p0011"])");
}

TEST_F(Remap, AfterSeratoQuitsTheCheckRunsAtOnce) {
  device("1-1", "DDJ-FLX4", "2b73", "0011");
  seed("v2b73p0011", "");
  startSerato();
  make();
  host->start();
  advance(30s);
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  ASSERT_TRUE(sim.quit());
  // The two steps make 7 s, less than the usual 15 s between checks.
  advance(3s);
  advance(4s);
  EXPECT_EQ(pref("midi_device_enabled"), "");
  EXPECT_EQ(count(LINE), 1u);
}

TEST_F(Remap, AFailedWriteIsReportedOnceAndRecordsNothing) {
  device("1-1", "DDJ-FLX4", "2b73", "0011");
  seed("v2b73p0011", "");
  make();
  // Files may not grow past 64 bytes (as root too): the preferences are read, not written.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  // Only the soft limit drops, so the saved value can be put back without privileges. With SIGXFSZ
  // ignored, a write past the limit fails with an error instead of ending the process.
  rlimit small = was;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Each round is past the interval and tries the write again, yet the failure may be logged only
  // once.
  for (int i = 0; i < 4; ++i) {
    advance(15s);
    host->syncRemap();
  }
  ::setrlimit(RLIMIT_FSIZE, &was);
  EXPECT_EQ(pref("midi_device_enabled"), "v2b73p0011");
  EXPECT_EQ(countPrefix("родные пульты Serato: не записал ("), 1u);
  EXPECT_EQ(countPrefix("родные пульты Serato: выключено"), 0u);
  EXPECT_TRUE(host->remapDone.empty());
  EXPECT_FALSE(fs::exists(hostSupportDir() + "/remap-off.json"));
}

TEST_F(Remap, PrimaryNames) {
  make();
  // A remembered name matches itself, alone or followed by a further word: Rev8 MIDI counts, Rev80
  // does not.
  host->hardware = {"Rev8", "Turntable X"};
  struct Case {
    const char* name;
    bool primary;
  };
  // Model names match in either letter case but only from the start: ddj-400 counts, My DDJ-400
  // does not.
  const std::vector<Case> cases = {
      {"DDJ-FLX4", true},    {"ddj-400", true},      {"DJM-900NXS2", true},  {"SEVENTY-TWO", true},
      {"NS7III", true},      {"NS", false},          {"SC6000 Prime", true}, {"DJ-505", true},
      {"DJ808", true},       {"DJ-303", false},      {"Party Mix II", true}, {"Kontrol S4", true},
      {"Kontrol Z1", false}, {"Launchpad X", false}, {"Rev8", true},         {"Rev8 MIDI", true},
      {"Rev80", false},      {"Turntable X", true},  {"My DDJ-400", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host->isPrimary(c.name), c.primary) << c.name;
  // Through the controllers: the answer of GET /controllers and the learning refusal.
  ASSERT_TRUE(core->ctl->isPrimary);
  EXPECT_TRUE(core->ctl->isPrimary("Rev8 MIDI"));
}

TEST_F(Remap, UsbDevicesLeaveOutAppleAndIdless) {
  device("1-1", "DDJ-FLX4", "2b73", "0011");
  device("1-2", "Keyboard", "05ac", "0250");
  device("1-3", "Hub", "0000", "0001");
  device("1-4", "NoIds", "", "");
  EXPECT_EQ(SeratoHost::usbDevices(bus),
            (std::vector<SeratoHost::UsbDevice>{{"DDJ-FLX4", "v2b73p0011"}}));
}

}  // namespace
}  // namespace marovek::test

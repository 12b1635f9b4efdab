/*
 * Checks UsbDevices::list against a temporary tree laid out like the kernel's USB device folders,
 * one folder per device with small text files in it. Each test makes its own tree, so the devices
 * plugged into the machine do not matter.
 */
#include "platform/UsbDevices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace marovek {
namespace {

namespace fs = std::filesystem;

// Owns one temporary root: the constructor makes it and the destructor deletes it with all the
// files a test put there.
struct FakeSys {
  std::string root;
  FakeSys() {
    char tmpl[] = "/tmp/marovek-usb-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~FakeSys() { fs::remove_all(root); }
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  }
  void device(const std::string& dir, const std::string& product, const std::string& vendor,
              const std::string& id) {
    file(dir + "/product", product + "\n");
    file(dir + "/idVendor", vendor + "\n");
    file(dir + "/idProduct", id + "\n");
  }
};

TEST(UsbDevices, ListsProductsInBusOrderWithKeys) {
  FakeSys sys;
  sys.device("usb1", "xHCI Host Controller", "1d6b", "0002");
  sys.device("1-10", "DJM-900NXS2", "2b73", "000a");
  sys.device("1-2", "Rane FOUR", "13e5", "0001");
  sys.device("1-2.1", "Hub Child", "ABCD", "12");
  sys.file("1-2:1.0/product", "an interface\n");  // interfaces are skipped
  sys.file("1-3/idVendor", "1234\n");             // no product: skipped
  sys.device("1-4", "Odd Ids", "zz", "00001");    // unreadable ids: no key
  // 1-2 comes before 1-10, so port numbers are compared as numbers, not as text. In the keys hex
  // digits become lower case and short ids are padded to four: ABCD and 12 give vabcdp0012.
  std::vector<UsbDevices::Device> want = {{"Rane FOUR", "v13e5p0001"},
                                          {"Hub Child", "vabcdp0012"},
                                          {"Odd Ids", ""},
                                          {"DJM-900NXS2", "v2b73p000a"},
                                          {"xHCI Host Controller", "v1d6bp0002"}};
  EXPECT_EQ(UsbDevices::list(sys.root), want);
}

TEST(UsbDevices, MissingRootIsEmpty) {
  EXPECT_TRUE(UsbDevices::list("/nonexistent/marovek/usb").empty());
  FakeSys sys;
  EXPECT_TRUE(UsbDevices::list(sys.root).empty());
}

}  // namespace
}  // namespace marovek

#pragma once

#include <string>
#include <vector>

namespace marovek {

// The USB devices attached to the machine, read from sysfs (in place of the USB registry
// listing). Tests point it at a fake tree: <root>/<device>/product, idVendor, idProduct.
//
//   for (const auto& d : UsbDevices::list())
//     if (d.name.starts_with("DJM-")) ...
class UsbDevices {
 public:
  struct Device {
    std::string name;  // the product string
    std::string key;   // "v%04xp%04x" of the vendor and product ids, "" when unreadable
    bool operator==(const Device&) const = default;
  };

  // Devices that name a product, in bus order; interfaces and unreadable entries are skipped.
  // Empty when the folder cannot be read. Blocking: call off the main queue.
  static std::vector<Device> list(const std::string& root = "/sys/bus/usb/devices");
};

}  // namespace marovek

#pragma once

namespace marovek {

// The phone on the USB cable as a MIDI device; the link itself comes with the phone work.
class Usb {
 public:
  // The phone's MIDI endpoint is connected.
  bool connected() const { return connected_; }

 private:
  bool connected_ = false;
};

}  // namespace marovek

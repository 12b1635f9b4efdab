#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi/MidiClient.h"
#include "shared/UMPEventList.h"
#include "tools/core/phone/UsbRx.h"

namespace marovek {

class TimerSource;

// The phone on the USB cable as a MIDI device: finds its endpoints by name every 2 s, sends
// phone messages to it as SysEx7 packets and hands every complete message it sends back to
// `onSysex`. Knows nothing of the message kinds. Without a MIDI server the client and ports
// stay 0 and no phone is ever found.
//
// Threads: start(), connect() and the reassembly run on the main queue; send() and
// connected() may be called from any queue.
class Usb : public std::enable_shared_from_this<Usb> {
 public:
  using Bytes = std::vector<uint8_t>;

  static constexpr std::chrono::seconds POLL{2};
  // Words per event list; 32 packets.
  static constexpr size_t SLICE_WORDS = 64;
  // The cable takes more of a long list while less than this is waiting on its way to the phone
  // (backlog): a message or two, so that the list goes as fast as the cable carries it and the
  // phone's other messages never wait behind much of it.
  static constexpr size_t LIST_WINDOW = 32 << 10;
  // How often a backlog found full is looked at again, until it is not: within the time the
  // MIDI layer takes to hand one message on (a cycle of the server, about 21 ms), so that the
  // next one is waiting before the cable is idle.
  static constexpr std::chrono::milliseconds ROOM_POLL{10};
  // The longest phone message the cable takes as one: the MIDI path's limit less the SysEx
  // framing. Longer library lists go as several messages.
  static constexpr size_t MAX_MESSAGE = MidiClient::MAX_MESSAGE - 2;
  // Refusals of the MIDI path are logged at most this often; the count covers every one.
  static constexpr std::chrono::seconds REFUSAL_LOG{5};

  // PHONE_PORT whenever it is set (even empty), else "iPhone".
  static std::string defaultPortName();
  // Creates the client "MAROVEK Core" with its ports "phone out" and "phone in".
  static std::shared_ptr<Usb> make(std::string portName = defaultPortName());
  // The same without waiting for the MIDI server: the client is opened on a thread of its own
  // and taken on the main queue, then `onOpen` runs (also when it could not be opened). Until
  // then no phone is found. A server that never answers costs the cable, not the caller.
  static std::shared_ptr<Usb> opening(std::function<void()> onOpen,
                                      std::string portName = defaultPortName());

  // Part of the phone's endpoint display name to look for (case-sensitive).
  const std::string portName;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  // Each complete phone message from the phone, on the main queue.
  std::function<void(const Bytes&)> onSysex = [](const Bytes&) {};
  // Each (re)adoption of the phone's endpoints, on the main queue.
  std::function<void()> onConnect = [] {};
  // The backlog, found at LIST_WINDOW or more by backlog(), has gone below it; main queue.
  std::function<void()> onRoom = [] {};

  // Polls for the phone now and then every POLL, for as long as this object lives.
  void start();
  // Finds the phone's endpoints and adopts, keeps or drops them. Main queue.
  void connect();
  // Sends one phone message to the phone; nothing when none is adopted. Any queue.
  void send(std::span<const uint8_t> bytes);
  // The phone's destination is adopted. Any queue.
  bool connected() const { return dest_.load() != 0; }
  // The bytes of the messages sent that have not yet gone down the cable (0 without a phone):
  // the cable's own pace. When they are LIST_WINDOW or more, onRoom follows once they are
  // fewer. Main queue.
  size_t backlog();
  // Messages the MIDI path refused to carry to an adopted phone that was still there. Any queue.
  uint64_t refused() const { return refused_.load(); }

  // Display name of any MIDI endpoint, "" when it has none or no client exists.
  static std::string name(MidiRef endpoint);
  // The event lists one message goes out as: SysEx7 packets, at most SLICE_WORDS words each.
  static std::vector<UMPEventList> eventLists(std::span<const uint8_t> bytes);

  MidiRef destination() const { return dest_.load(); }
  MidiRef source() const { return src_; }

  explicit Usb(std::string portName);
  ~Usb();
  Usb(const Usb&) = delete;
  Usb& operator=(const Usb&) = delete;

 private:
  void receive(std::span<const uint32_t> words);
  // What the client's change handler does: a look for the phone on the main queue, once polling.
  MidiClient::ChangeHandler changes();
  // Takes the opened client (null: none) and makes the ports. Main queue, once.
  void attach(std::shared_ptr<MidiClient> client);
  // One message down the cable; a refusal is counted and logged. Under sendMu_.
  void put(MidiRef dest, std::span<const uint8_t> bytes);
  size_t held() const;
  // Looks at the backlog again every ROOM_POLL until it is below LIST_WINDOW, then onRoom.
  void watchRoom();

  std::shared_ptr<MidiClient> client_;
  MidiRef out_ = 0;
  MidiRef inp_ = 0;
  std::atomic<MidiRef> dest_{0};
  MidiRef src_ = 0;
  // The phone's source is connected to "phone in". Main queue.
  bool listening_ = false;
  UsbRx rx_;
  std::shared_ptr<TimerSource> timer_;
  bool watchingRoom_ = false;  // main queue
  // Held for a whole message, so that the packets of two messages never interleave.
  std::mutex sendMu_;
  std::atomic<uint64_t> refused_{0};
  // Under sendMu_: when a refusal was last logged.
  std::optional<std::chrono::steady_clock::time_point> refusalLogged_;
};

}  // namespace marovek

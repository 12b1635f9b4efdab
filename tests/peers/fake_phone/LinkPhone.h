// A phone on the Wi-Fi as the Link sees it: one TCP connection carrying Link frames (a
// 4-byte big-endian length, then one phone message), with the pairing messages and the key
// proof (HMAC-SHA256 through OpenSSL). Blocking calls with time limits, for tests.
//
// This folder holds the fake phone's transports: the Link's TCP connection here; the
// Bridge's UDP MIDI packets and the USB SysEx go beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/JS.h"

namespace marovek::fake {

class LinkPhone {
 public:
  using ms = std::chrono::milliseconds;

  // Pairing kinds.
  static constexpr char HELLO = '0', STATUS = '1', ASK = '2', ANSWER = '3', STANDBY = '4',
                        REQUEST = '5', CHALLENGE = '6', PROOF = '7';

  LinkPhone() = default;
  ~LinkPhone();
  LinkPhone(const LinkPhone&) = delete;
  LinkPhone& operator=(const LinkPhone&) = delete;
  LinkPhone(LinkPhone&& other) noexcept;

  // Connects to host:port (blocking, up to `wait` of retries while the port is not open yet),
  // from the local address `from` when given (another phone on the same machine).
  bool connect(const std::string& host = "127.0.0.1", uint16_t port = 47401, ms wait = ms(5000),
               const std::string& from = {});
  // A phone on slow Wi-Fi: the kernel keeps at most this many received bytes for it (set
  // before connect, so that the window follows).
  void receiveBuffer(int bytes) { rcvbuf_ = bytes; }
  int fd() const { return fd_; }
  void close();

  // A Link frame around a body; a phone message "}KQ", kind, payload.
  static std::string frame(std::string_view body);
  static std::string message(char kind, std::string_view payload = {});
  // HMAC-SHA256 of the challenge text with the key's bytes, as lowercase hex.
  static std::string proofOf(const std::string& keyHex, const std::string& challenge);

  bool sendRaw(std::string_view bytes);
  bool sendBody(std::string_view body) { return sendRaw(frame(body)); }
  bool send(char kind, std::string_view payload = {}) { return sendBody(message(kind, payload)); }
  bool sendJson(char kind, const JS& object) { return send(kind, object.text()); }
  bool hello(const std::string& id, const std::string& name, bool autoName = false);

  // The next frame's body, or none when nothing complete arrives in time or the Link closed.
  std::optional<std::string> readBody(ms wait = ms(5000));
  // The JSON of the next pairing message of that kind, skipping other frames.
  std::optional<JS> readPairing(char kind, ms wait = ms(5000));
  // True when the Link closes the connection within the time (frames meanwhile are dropped).
  bool closedWithin(ms wait);
  // True when nothing arrives within the time and the connection stays open.
  bool quietFor(ms wait);
  // Reads like a phone on a slow network: at most `bytesPerSecond`, `chunk` bytes per read,
  // handing every whole frame's body to `each` until it returns false (true), the Link closes
  // the connection or the time runs out (false).
  bool readPaced(size_t bytesPerSecond, size_t chunk, ms wait,
                 const std::function<bool(const std::string& body)>& each);
  // The connection ended from the Link's side (seen by a read).
  bool ended() const { return eof_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  int rcvbuf_ = 0;
};

}  // namespace marovek::fake

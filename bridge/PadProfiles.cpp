// The five known pad controllers: how their ports are named, how their messages decode and
// how one cell's colour is written for their LEDs.
#include <algorithm>
#include <cctype>

#include "bridge/Pads.h"

namespace marovek::bridge {

using Bytes = Pads::Bytes;
using Rgb = Pads::Rgb;

const Rgb Pads::PLAYHEAD = {255, 255, 255};
const std::array<int, 6> Pads::JP_TAIL = {255, 0, 0, 63, 10, 79};
// This is only the head of a message; whoever uses it appends a command, its data and the closing
// 0xF7.
const Bytes Pads::LP_HEAD = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D};
const std::array<int, 4> Pads::JP_ROWS = {102, 98, 94, 90};
const std::map<int, std::string> Pads::JP_BUTTONS = {{22, "play"}, {23, "stop"}, {24, "rec"}};

// Splits a 32-cell grid into two views of 16: cell 21 gives {1, 5}, entry 5 of the second view.
std::pair<int, int> Pads::gridCell(int i) { return {i >= 16 ? 1 : 0, i % 16}; }

// Each view fills a 4 by 4 block, the second to the right of the first, so cell 21 lands on row 1,
// column 5.
std::pair<int, int> Pads::gridRC(int i) {
  return {(i % 16) / 4, i >= 16 ? i % 4 + 4 : i % 4};
}

// The inverse of gridRC: row 1, column 5 gives 4 + 5 + 12 = 21. Decoders may pass rows and columns
// they haven't checked, since whatever lies outside 4 by 8 comes back as -1.
int Pads::gridPad(int row, int col) {
  if (row < 0 || col < 0 || row > 3 || col > 7) return -1;
  return col <= 3 ? row * 4 + col : row * 4 + col + 12;
}

// Regroups 8-bit values into 7-bit bytes, lowest bits first, because a SysEx data byte must stay
// below 0x80. The rest of the last value is sent padded with zero bits: {255, 1} becomes 0x7F,
// 0x03, 0x00.
Bytes Pads::pack7(const std::vector<int>& values) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (int v : values) {
    acc |= static_cast<uint32_t>(v & 0xFF) << bits;
    bits += 8;
    while (bits >= 7) {
      out.push_back(static_cast<uint8_t>(acc & 0x7F));
      acc >>= 7;
      bits -= 7;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc & 0x7F));
  return out;
}

Bytes Pads::smcColor(int cell, const Rgb& c) {
  int addr = 26 * cell + 837;
  // The checksum makes the two base-256 address digits, the colour and itself add up to 247 modulo
  // 256. The sum may go negative, hence the second modulo: cell 0 in white gives 247 - 69 - 3 -
  // 765 = -590, which becomes 178. The message itself carries the address in base 128, here 69 and
  // 6.
  int ck = ((247 - addr % 256 - addr / 256 - c[0] - c[1] - c[2]) % 256 + 256) % 256;
  Bytes m = {0xF0, 0x00, 0x32, 0x09, 0x59, 0x00, 0x00, 0x40, 0x02,
             static_cast<uint8_t>(addr % 128), static_cast<uint8_t>(addr / 128 & 0x7F),
             0x00, 0x00, 0x30, 0x00, 0x00, 0x00};
  auto packed = pack7({c[0], c[1], c[2], ck});
  m.insert(m.end(), packed.begin(), packed.end());
  m.push_back(0xF7);
  return m;
}

// The message names one cell but carries the colours of all, so the caller must pass the full set
// and not just the changed one. Colours go out in the order green, red, blue.
Bytes Pads::jpColor(int cell, const std::vector<Rgb>& all) {
  std::vector<int> data;
  for (const auto& c : all) {
    data.push_back(c[1]);
    data.push_back(c[0]);
    data.push_back(c[2]);
  }
  data.insert(data.end(), JP_TAIL.begin(), JP_TAIL.end());
  int sum = cell;
  for (int v : data) sum += v;
  // The cell number, the data and this byte together add up to 255 modulo 256. It has to be
  // computed before packing, over the 8-bit values.
  data.push_back(~sum & 0xFF);
  Bytes m = {0xF0, 0x78, 0x32, 0x45, 0x3A, 0x03, 0x00, static_cast<uint8_t>(cell % 2 * 64),
             static_cast<uint8_t>(cell / 2 & 0x7F)};
  auto packed = pack7(data);
  m.insert(m.end(), packed.begin(), packed.end());
  m.push_back(0xF7);
  return m;
}

namespace {

// The part is captured by value, so the matcher stays valid after the call. The search is
// case-sensitive.
Pads::Profile::Match contains(std::string part) {
  return [part](const std::string& port) { return port.find(part) != std::string::npos; };
}

// Reads the first byte unchecked, so callers test the size first. Channels count from 1 here and
// from 0 on the wire: channel 10 is a low nibble of 9.
bool channel(const Bytes& m, int ch) { return (m[0] & 0x0F) == ch - 1; }
// Accepts note off and note on of channel 1 alone, as the whole status byte is compared.
bool noteStatus(const Bytes& m) { return m[0] == 0x80 || m[0] == 0x90; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Pads in 36…51 on channel 10, in the order the controller numbers them.
int channel10Pad(const Bytes& m) {
  // The kind of message is not looked at, only its channel and number; -1 means no pad.
  return m.size() >= 2 && channel(m, 10) && m[1] >= 36 && m[1] <= 51 ? m[1] - 36 : -1;
}

std::optional<int> cc(const Bytes& m, int control) {
  if (m.size() >= 3 && m[0] == 0xB0 && m[1] == control) return m[2];
  return std::nullopt;
}

std::vector<Pads::Profile> build() {
  std::vector<Pads::Profile> list;

  // Input and LEDs are on separate ports here. As ack is set, painting waits for a reply after
  // each colour instead of pausing for gapMs.
  Pads::Profile smc;
  smc.name = "SMC-PAD Pocket";
  smc.input = contains("SMC-PAD Pocket-Master");
  smc.leds = contains("SMC-PAD Pocket-Private");
  smc.pad = channel10Pad;
  smc.ack = [](const Bytes& m) {
    return m.size() >= 5 && m[0] == 0xF0 && m[3] == 0x01 && m[4] == 0x08;
  };
  smc.color = [](int cell, const Rgb& c, const std::vector<Rgb>&) {
    return Pads::smcColor(cell, c);
  };
  list.push_back(std::move(smc));

  Pads::Profile jp;
  jp.name = "JP-Mini";
  jp.input = contains("JP-Mini Port 1");
  jp.leds = contains("JP-Mini Port 3");
  jp.pad = [](const Bytes& m) {
    if (m.size() < 2 || !channel(m, 16)) return -1;
    // Each entry of JP_ROWS is the lowest number of a row of four: 99 falls in 98…101, row 1, and
    // gives pad 5.
    for (int r = 0; r < 4; ++r)
      if (m[1] >= Pads::JP_ROWS[r] && m[1] <= Pads::JP_ROWS[r] + 3)
        return 4 * r + (m[1] - Pads::JP_ROWS[r]);
    return -1;
  };
  jp.button = [](const Bytes& m) -> std::optional<std::pair<std::string, bool>> {
    if (m.size() < 3 || m[0] != 0xB0) return std::nullopt;
    auto it = Pads::JP_BUTTONS.find(m[1]);
    if (it == Pads::JP_BUTTONS.end()) return std::nullopt;
    return std::pair{it->second, m[2] >= 64};
  };
  jp.color = [](int cell, const Rgb&, const std::vector<Rgb>& all) {
    return Pads::jpColor(cell, all);
  };
  list.push_back(std::move(jp));

  Pads::Profile mpk;
  mpk.name = "MPK mini 3";
  mpk.input = contains("MPK mini 3");
  mpk.padsOwn = true;
  mpk.pad = [](const Bytes& m) {
    int p = channel10Pad(m);
    // Swaps the two halves of eight, so note 36 is pad 8 and note 44 is pad 0. pad2 swaps its
    // control numbers the same way, so both layers agree on the position of a pad.
    return p < 0 ? -1 : p >= 8 ? p - 8 : p + 8;
  };
  mpk.pad2 = [](const Bytes& m) {
    if (m.size() < 2 || m[0] != 0xB9 || m[1] < 16 || m[1] > 31) return -1;
    return m[1] >= 24 ? m[1] - 24 : m[1] - 16 + 8;
  };
  mpk.key = [](const Bytes& m) -> std::optional<int> {
    // Any message on channel 1 passes, including the control changes and bends decoded below, so
    // the order in which a caller asks the decoders matters.
    if (m.size() >= 2 && channel(m, 1)) return m[1];
    return std::nullopt;
  };
  mpk.knob = [](const Bytes& m) {
    return m.size() >= 3 && m[0] == 0xB0 && m[1] >= 1 && m[1] <= 8 ? m[1] - 1 : -1;
  };
  mpk.shift = [](const Bytes& m) { return cc(m, 9); };
  mpk.quantize = [](const Bytes& m) { return cc(m, 10); };
  mpk.bend = [](const Bytes& m) -> std::optional<int> {
    // Joins the two 7-bit halves, high one last, and centres them: 64 and 0 give 0, and the range
    // is -8192…8191.
    if (m.size() >= 3 && m[0] == 0xE0) return m[2] * 128 + m[1] - 8192;
    return std::nullopt;
  };
  list.push_back(std::move(mpk));

  Pads::Profile lp;
  lp.name = "Launchpad Mini MK3";
  lp.input = contains("LPMiniMK3 MIDI");
  lp.leds = lp.input;
  lp.count = 32;
  lp.cells = Pads::gridCell;
  lp.gapMs = 2;
  lp.initMsgs = {Pads::LP_HEAD};
  lp.initMsgs[0].insert(lp.initMsgs[0].end(), {0x0E, 0x01, 0xF7});
  lp.pad = [](const Bytes& m) {
    if (m.size() < 2 || !noteStatus(m)) return -1;
    // The note's tens are the row and its units the column, both from 1: note 26 is row 1, column
    // 5, cell 21. Notes such as 19 fall outside the grid and gridPad turns them away.
    return Pads::gridPad(m[1] / 10 - 1, m[1] % 10 - 1);
  };
  lp.color = [](int cell, const Rgb& c, const std::vector<Rgb>&) {
    auto [row, col] = Pads::gridRC(cell);
    Bytes m = Pads::LP_HEAD;
    // Builds the same numbering as the decoder, 11 + 10 + 5 = 26 for cell 21, and halves each
    // component to fit 0…127.
    m.insert(m.end(), {0x03, 0x03, static_cast<uint8_t>(11 + 10 * row + col),
                       static_cast<uint8_t>(c[0] / 2), static_cast<uint8_t>(c[1] / 2),
                       static_cast<uint8_t>(c[2] / 2), 0xF7});
    return m;
  };
  list.push_back(std::move(lp));

  Pads::Profile apc;
  apc.name = "APC mini mk2";
  // The controller's port with "notes" in its name is left out whatever its case, so that it isn't
  // taken for the one used for pads and LEDs.
  apc.input = [](const std::string& port) {
    return port.find("APC mini mk2") != std::string::npos &&
           lower(port).find("notes") == std::string::npos;
  };
  apc.leds = apc.input;
  apc.count = 32;
  apc.cells = Pads::gridCell;
  apc.gapMs = 2;
  apc.initMsgs = {{0xF0, 0x47, 0x7F, 0x4F, 0x60, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0xF7}};
  apc.pad = [](const Bytes& m) {
    if (m.size() < 2 || !noteStatus(m) || m[1] > 31) return -1;
    return Pads::gridPad(m[1] / 8, m[1] % 8);
  };
  apc.knobFn = [](const Bytes& m) -> std::optional<int> {
    if (m.size() >= 3 && m[0] == 0xB0 && m[1] >= 48 && m[1] <= 56) return m[1] - 48;
    return std::nullopt;
  };
  apc.shift = [](const Bytes& m) -> std::optional<int> {
    if (m.size() < 3 || m[1] != 122) return std::nullopt;
    // A release may come as note off or as note on with velocity 0; both give 0.
    if ((m[0] & 0xF0) == 0x90) return m[2];
    if ((m[0] & 0xF0) == 0x80) return 0;
    return std::nullopt;
  };
  apc.color = [](int cell, const Rgb& c, const std::vector<Rgb>&) {
    auto [row, col] = Pads::gridRC(cell);
    auto n = static_cast<uint8_t>(8 * row + col);
    Bytes m = {0xF0, 0x47, 0x7F, 0x4F, 0x24, 0x00, 0x08, n, n};
    // Each component is sent as a high and a low 7-bit part: 255 becomes 1 and 127.
    for (int v : c) {
      m.push_back(static_cast<uint8_t>(v / 128));
      m.push_back(static_cast<uint8_t>(v % 128));
    }
    m.push_back(0xF7);
    return m;
  };
  list.push_back(std::move(apc));
  return list;
}

}  // namespace

const std::vector<Pads::Profile>& Pads::PROFILES() {
  // Built on the first call, not during static initialisation, since build copies LP_HEAD, which
  // has to be constructed by then.
  static const std::vector<Profile> list = build();
  return list;
}

}  // namespace marovek::bridge

// The pad table of the hardware pad controller: which phone owns it, the table handed to the
// Bridge, and hardware pad events relayed to the owner.
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/PhoneMessage.h"

namespace marovek {

namespace {

// An owner silent this long loses the table to the next phone that sends one.
constexpr double OWNER_QUIET_MS = 10000;
constexpr size_t INFLATE_MAX_IN = 2u << 20;
constexpr size_t INFLATE_MAX_OUT = 16u << 20;

// The output bound for an input of n bytes: the largest of b, 4·b, 16·b ... within 16 MiB,
// b being 4 KiB for small inputs and 8·n otherwise. The output must stay below it.
size_t inflateBound(size_t n) {
  size_t b = n < 512 ? 4096 : 8 * n;
  while (b * 4 <= INFLATE_MAX_OUT) b *= 4;
  return b;
}

}  // namespace

std::optional<std::string> Core::inflateRaw(std::string_view data) {
  if (data.size() > INFLATE_MAX_IN) return std::nullopt;
  const size_t bound = inflateBound(data.size());
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // Grows as the output comes, never past the bound: a stream that would fill it is refused.
  while (rc == Z_OK) {
    const size_t have = out.size();
    if (have >= bound) break;
    const size_t step = std::min(bound - have, std::max<size_t>(have, 16384));
    out.resize(have + step);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(step);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(have + (step - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&z);
  // Only a stream that ended, below the bound, and gave something is a table.
  if (rc != Z_STREAM_END || out.empty() || out.size() >= bound) return std::nullopt;
  return out;
}

void Core::smcTable(const std::string& text, const std::string& from) {
  auto table = JS::parse(text);
  if (!table) {
    log("SMC-PAD: плохая таблица пэдов от " + from);
    return;
  }
  const double now = nowMs();
  const JS* uv = (*table)["u"];
  const double stamp = uv && uv->number() ? *uv->number() : 0;
  auto prior = smc.u.find(from);
  const bool changed = prior != smc.u.end() && prior->second != stamp;
  smc.u[from] = stamp;
  smc.seen[from] = now;

  if (!smc.owner || changed) {
    smc.owner = from;
  } else if (*smc.owner != from) {
    auto seen = smc.seen.find(*smc.owner);
    if (seen == smc.seen.end() || now - seen->second > OWNER_QUIET_MS) smc.owner = from;
  }
  if (*smc.owner != from) return;
  if (wifi) wifi->toBridge({{"smc", *table}});
  smc.last = std::move(*table);
}

void Core::padEvent(const std::string& name, bool down) {
  if (!smc.owner) return;
  const auto msg =
      PhoneMessage::json(PhoneMessage::padRelay, JS(JS::Object{{"e", name}, {"d", down ? 1 : 0}}));
  if (*smc.owner == "usb") {
    if (usbSend) usbSend(std::string(msg.begin(), msg.end()));
  } else if (wifi) {
    (void)wifi->sendTo(*smc.owner, msg);
  }
}

}  // namespace marovek

/*
 * Asks the JACK server, through a probe made anew for each call, whether it answers and which
 * audio ports it lists.
 */
#include "platform/checks/JackServer.h"

#include <jack/jack.h>

#include "platform/jack/JackClients.h"

namespace marovek {

bool JackServer::answers() {
  return JackClients::Probe("MAROVEK Helper check").handle() != nullptr;
}

std::vector<JackServer::Port> JackServer::audioPorts() {
  std::vector<Port> out;
  const JackClients::Probe probe("MAROVEK Helper report");
  jack_client_t* c = probe.handle();
  if (!c) return out;
  if (const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0)) {
    for (const char** p = ports; *p; ++p) {
      std::string full = *p;
      // Splits at the first colon: "system:capture_1" gives client "system" and name "capture_1".
      size_t colon = full.find(':');
      // Null if the port has gone since the listing; it is then still reported, with output false.
      jack_port_t* jp = jack_port_by_name(c, *p);
      out.push_back({full.substr(0, colon),
                     colon == std::string::npos ? std::string() : full.substr(colon + 1),
                     jp && (jack_port_flags(jp) & JackPortIsOutput)});
    }
    jack_free(ports);
  }
  return out;
}

}  // namespace marovek

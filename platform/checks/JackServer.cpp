#include "platform/checks/JackServer.h"

#include <jack/jack.h>

namespace marovek {

namespace {

void quiet(const char*) {}

jack_client_t* open(const char* name) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status;
  return jack_client_open(name, JackNoStartServer, &status);
}

}  // namespace

bool JackServer::answers() {
  jack_client_t* c = open("MAROVEK Helper check");
  if (!c) return false;
  jack_client_close(c);
  return true;
}

std::vector<JackServer::Port> JackServer::audioPorts() {
  std::vector<Port> out;
  jack_client_t* c = open("MAROVEK Helper report");
  if (!c) return out;
  if (const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0)) {
    for (const char** p = ports; *p; ++p) {
      std::string full = *p;
      size_t colon = full.find(':');
      jack_port_t* jp = jack_port_by_name(c, *p);
      out.push_back({full.substr(0, colon),
                     colon == std::string::npos ? std::string() : full.substr(colon + 1),
                     jp && (jack_port_flags(jp) & JackPortIsOutput)});
    }
    jack_free(ports);
  }
  jack_client_close(c);
  return out;
}

}  // namespace marovek

#include "tools/core/serato/SeratoClient.h"

#include <utility>

namespace marovek {

SeratoClient::SeratoClient(std::string peerName, bool adv)
    : server(std::make_unique<RemoteServer>(std::move(peerName))), advertise(adv) {}

void SeratoClient::start() { server->start(advertise); }

void SeratoClient::stop() {
  server->stop();
  paired = false;
}

}  // namespace marovek

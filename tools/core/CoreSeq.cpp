// The step sequencer's ways out of its state: the Bridge's clock, the phones, the log and the
// decks, and the phone commands handed to it.
#include "tools/core/Core.h"
#include "tools/core/Wifi.h"
#include "tools/core/phone/PhoneMessage.h"
#include "tools/core/phone/SeqState.h"
#include "tools/core/phone/Sampler.h"

namespace marovek {

void Core::wireSeq() {
  std::weak_ptr<Core> weak = weak_from_this();
  seq->logTo = [weak](std::string_view line) {
    if (auto c = weak.lock(); c && c->log) c->log(line);
  };
  seq->bridgeTo = [weak](std::vector<JS::Pair> pairs) {
    if (auto c = weak.lock(); c && c->wifi) c->wifi->toBridge(pairs);
  };
  seq->phonesTo = [weak](const PhoneMessage::Bytes& bytes) {
    if (auto c = weak.lock()) c->phone->sysex(bytes);
  };
  seq->decksOf = phone->decksOf;
  sampler->phonesTo = seq->phonesTo;
  onPlayhead = [weak](int deck) {
    if (auto c = weak.lock()) c->seq->seqSync(deck, false);
  };
  samplerAci = [weak](const std::string& name, int slot, const OSCArg* value) {
    if (auto c = weak.lock()) c->sampler->onAci(name, slot, value);
  };
  seqEdit = [weak](const JS& e) {
    if (auto c = weak.lock()) c->seq->seqEdit(e);
  };
  seqUpload = [weak](const JS& u) {
    if (auto c = weak.lock()) c->seq->seqUpload(u);
  };
  runSeq = [weak](bool run) {
    if (auto c = weak.lock()) c->seq->runSeq(run);
  };
  stateRequest = [weak] {
    if (auto c = weak.lock()) {
      c->sampler->send();
      c->seq->seqBroadcast(true);
    }
  };
}

}  // namespace marovek

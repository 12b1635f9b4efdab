#pragma once

namespace marovek {

// The step sequencer's patterns and run state; filled in by the sequencer work.
class SeqState {};

}  // namespace marovek

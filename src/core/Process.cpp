#include "core/Process.h"

namespace qb {

void TCoreFrameProcessor::ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame) {
    [[maybe_unused]] TFrameInfo info = DecodeFrame(frame.Bytes(), frame.device_flags);
    info.adapter_id = origin.adapter_id;
    // Name snooping, the mapping of outgoing frames and the rule lookup with
    // its rate decision come in here; without rules every frame passes.
    sender_.ForwardFrame(origin, -1, frame);
}

}  // namespace qb

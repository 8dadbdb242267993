#pragma once

// Per-frame processing: every frame a capture thread reads (and every frame a
// bridge re-injects) is decoded and decided here, then forwarded, queued or
// dropped.

#include <atomic>
#include <cstdint>

#include "core/Frame.h"
#include "core/Sender.h"

namespace qb {

class TCoreFrameProcessor {
public:
    explicit TCoreFrameProcessor(TCoreFrameSender& sender) : sender_(sender) {}
    TCoreFrameProcessor(const TCoreFrameProcessor&) = delete;
    TCoreFrameProcessor& operator=(const TCoreFrameProcessor&) = delete;

    // Decodes the frame and acts on it. The frame stays the caller's: whatever
    // is kept (senders, queues) is a copy, so the buffer may be reused as soon
    // as this returns. Never throws for what the frame contains. A frame that
    // matches no rule is forwarded unchanged.
    void ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame);

    // The timer tick at which a console last asked for real-time usage. Set by
    // the command server, read without a lock on the packet path.
    uint32_t LastLiveUsageRequest() const {
        return last_live_usage_request_.load(std::memory_order_relaxed);
    }
    void SetLastLiveUsageRequest(uint32_t tick) {
        last_live_usage_request_.store(tick, std::memory_order_relaxed);
    }

    TCoreFrameSender& Sender() { return sender_; }

private:
    TCoreFrameSender& sender_;
    std::atomic<uint32_t> last_live_usage_request_{0};
};

}  // namespace qb

// Protocol detection fed whole frames: the input is split into frames (two
// length bytes before each), each copied into an exactly-sized buffer and
// given to the engine as the packet path would, so that any read behind a
// frame is caught, here or in the library. The frames of one input often
// share a connection, so detection runs over several frames; the records
// are purged every few hundred inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/engine/DPI.h"
#include "core/engine/Frame.h"

namespace {

qb::TManualTickSource& Ticks() {
    static qb::TManualTickSource ticks;
    return ticks;
}

qb::TDPIEngine& Engine() {
    static qb::TDPIEngine engine(Ticks());
    return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t runs = 0;
    if (++runs % 256 == 0) {
        Ticks().Advance(qb::TDPIConnection::kTimeToLive);
        Engine().Purge();
    }
    uint64_t time_ms = 0;
    while (size >= 2) {
        const size_t length = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
        data += 2;
        size -= 2;
        const auto frame = std::make_unique<uint8_t[]>(length);
        if (length > 0) std::copy(data, data + length, frame.get());
        const std::span<const uint8_t> bytes(frame.get(), length);
        const qb::TFrameInfo info = qb::DecodeFrame(bytes, 2);
        const qb::TDPIDetection detection = Engine().Detect(info, bytes, time_ms += 10);
        // A named protocol is final, and only frames with ports are detected.
        if (detection.protocol != 0 && !detection.final) std::abort();
        if (detection.final && !info.HasPorts()) std::abort();
        data += length;
        size -= length;
    }
    return 0;
}

// Super-frames as a packet socket hands them out, cut into wire frames: the
// first ten bytes are the virtio header, the rest the frame, copied into an
// exactly-sized buffer so that any read or write behind it is caught. Every
// frame that comes out must fit a frame buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/platform/WireFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(qb::TVnetHeader)) return 0;
    qb::TVnetHeader header;
    std::memcpy(&header, data, sizeof(header));
    std::vector<uint8_t> frame(data + sizeof(header), data + size);
    std::vector<qb::TDriverFrame> out;
    const qb::TWireSplit result = qb::SplitWireFrame(header, std::span<uint8_t>(frame), out);
    if (result != qb::TWireSplit::wsDone && !out.empty()) std::abort();
    for (const qb::TDriverFrame& f : out) {
        if (f.length > f.data.size()) std::abort();
    }
    return 0;
}

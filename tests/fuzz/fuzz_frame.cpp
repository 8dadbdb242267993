// Frame decoding and encoding on arbitrary bytes, in an exactly-sized buffer
// so that any access behind the frame is caught. Checks what must hold for
// every frame: the payload never starts behind the frame, writing back what
// was read changes no decoded field, and rewritten addresses read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/engine/Frame.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool SameRecord(const qb::TFrameInfo& a, const qb::TFrameInfo& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

qb::TIPAddr Changed(const qb::TIPAddr& addr) {
    if (addr.IsIPv4()) return qb::TIPAddr(addr.V4Addr() ^ 0x5A5A5A5Au);
    qb::TIn6_addr v6 = addr.V6Addr();
    for (auto& byte : v6.bytes) byte ^= 0xA5;
    return qb::TIPAddr(v6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    const std::span<uint8_t> frame(buffer.get(), size);

    const qb::TFrameInfo info = qb::DecodeFrame(frame, 2);
    Check(info.direction == 2);
    if (info.HasPorts()) {
        Check(info.HasIP());
        Check(info.payload_offset <= size);
        Check(info.payload_offset >= 14 + 20 + 8);
    }
    (void)qb::ConnKey(info);

    // Writing the record back changes checksums at most.
    qb::EncodeFrame(frame, info);
    Check(SameRecord(qb::DecodeFrame(frame, 2), info));

    // Rewritten addresses and hop counts read back wherever a transport
    // header was found (its IP header is then whole and well-formed).
    qb::TFrameInfo changed = info;
    changed.src_ip_addr = Changed(info.src_ip_addr);
    changed.dst_ip_addr = Changed(info.dst_ip_addr);
    changed.src_port_num = static_cast<uint16_t>(info.src_port_num + 1);
    changed.ttl = static_cast<uint8_t>(info.ttl + 1);
    qb::EncodeFrame(frame, changed);
    const qb::TFrameInfo again = qb::DecodeFrame(frame, 2);
    Check(again.flags == info.flags);
    if (info.HasPorts()) {
        Check(again.src_ip_addr == changed.src_ip_addr);
        Check(again.dst_ip_addr == changed.dst_ip_addr);
        Check(again.ttl == changed.ttl);
    }
    return 0;
}

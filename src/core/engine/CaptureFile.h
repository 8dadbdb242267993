#pragma once

// Reading capture files (pcap and pcapng) frame by frame as Ethernet frames,
// for the classification command and the detection tests. Ethernet, Linux
// cooked (both versions), BSD loopback (link types 0 and 108) and raw IP
// captures are read; any other frame gets a 14-byte Ethernet header with its
// protocol as the EtherType.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/Error.h"

namespace qb {

// A capture that cannot be read: not a capture, an unknown link type, a
// broken or truncated record. The message names the frame where it applies.
class ECaptureError : public ESoftException {
public:
    using ESoftException::ESoftException;
};

struct TCaptureFrame {
    uint64_t number = 0;        // 1 for the first frame of the file
    uint64_t time_us = 0;       // capture time, microseconds since 1970
    std::vector<uint8_t> data;  // an Ethernet frame
};

class TCaptureReader {
public:
    // Records longer than this are taken as a broken capture.
    static constexpr uint32_t kMaxRecord = 1u << 20;

    // Opens the file and reads its header; throws ECaptureError.
    explicit TCaptureReader(const std::string& path);

    // The next frame, or false at the end of the file. Throws ECaptureError
    // for a broken or truncated record.
    bool Next(TCaptureFrame& frame);

    bool IsPcapNG() const { return pcapng_; }

private:
    struct TInterface {
        uint32_t link_type = 0;
        uint64_t units_per_second = 1'000'000;
    };

    bool NextPcap(TCaptureFrame& frame);
    bool NextPcapNG(TCaptureFrame& frame);
    // Reads exactly `size` bytes; false on a clean end of file before the
    // first byte, throws when the file ends inside them.
    bool Read(void* data, size_t size, bool end_allowed);
    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;
    void ReadSectionHeader(const std::vector<uint8_t>& body);
    void ReadInterface(const std::vector<uint8_t>& body);
    // The captured bytes of `link_type` as an Ethernet frame.
    void ToEthernet(uint32_t link_type, const uint8_t* data, size_t size, TCaptureFrame& frame);
    [[noreturn]] void Fail(const std::string& what) const;

    std::ifstream in_;
    bool pcapng_ = false;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    uint32_t link_type_ = 0;
    std::vector<TInterface> interfaces_;
    uint64_t frames_ = 0;
    uint64_t reading_ = 0;  // the frame being read; 0 in the file header
};

}  // namespace qb

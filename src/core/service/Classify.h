#pragma once

// `qbcore classify`: what protocol detection makes of a capture file. Every
// frame goes through the packet path's decoding and detection; the result is
// one entry per TCP or UDP connection.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "lib/IPUtil.h"

namespace qb {

struct TClassifiedConnection {
    // The endpoints as the connection's first frame names them.
    TIPAddr src_addr;
    uint16_t src_port = 0;
    TIPAddr dst_addr;
    uint16_t dst_port = 0;
    uint8_t ip_proto = 0;  // 6 TCP, 17 UDP
    uint64_t frames = 0;   // both directions
    uint64_t bytes = 0;    // frame lengths, both directions
    uint16_t protocol = 0;
    std::string protocol_name;
    uint32_t groups = 0;  // the group bits of the protocol
};

struct TClassification {
    std::vector<TClassifiedConnection> connections;  // in order of their first frame
    uint64_t frames = 0;
    uint64_t frames_without_ports = 0;  // not inspected (no TCP or UDP header)
};

// Reads and classifies the capture; throws ECaptureError for a capture that
// cannot be read, naming the frame.
TClassification ClassifyCapture(const std::string& path);

// The command: one line per connection, or a JSON document, on `out`; an
// unreadable capture gives a message on `err`. Returns the exit code (0, or 1
// for a capture that cannot be read).
int RunClassify(const std::string& path, bool json, std::ostream& out, std::ostream& err);

}  // namespace qb

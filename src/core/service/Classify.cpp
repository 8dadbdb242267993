/*
 * Replays a capture file through frame decoding and protocol detection, and reports one entry per
 * connection key as text lines or as JSON. ClassifyCapture drives a manual tick source from the
 * frames' timestamps, so that detection records age as they did on the wire. It groups frames
 * through an index from DPIConnKey into the result vector, and fills in protocol names and groups
 * only after the last frame. RunClassify turns a capture error into exit code 1 and writes the
 * result.
 */
#include "core/service/Classify.h"

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include "common/Rule.h"
#include "core/engine/CaptureFile.h"
#include "core/engine/DPI.h"
#include "core/engine/Frame.h"
#include "core/platform/PacketDriver.h"

namespace qb {
namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += Format("\\u%04x", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string Endpoint(const TIPAddr& addr, uint16_t port) {
    return addr.IsIPv4() ? Format("%s:%u", addr.AsString().c_str(), port)
                         : Format("[%s]:%u", addr.AsString().c_str(), port);
}

// A dash stands for a protocol with no group bits, so the text line never ends with an empty
// field.
std::string GroupNames(uint32_t groups) {
    const std::string names = DPIMaskNames(groups);
    return names.empty() ? "-" : names;
}

}  // namespace

TClassification ClassifyCapture(const std::string& path) {
    TCaptureReader reader(path);
    // Detection's clock is the capture's: records expire after silence in
    // capture time, as they would have on the wire.
    TManualTickSource ticks;
    TDPIEngine engine(ticks);
    TClassification result;
    std::unordered_map<uint64_t, size_t> index;
    uint64_t first_second = 0;
    uint32_t last_purge = 0;
    TCaptureFrame frame;
    while (reader.Next(frame)) {
        ++result.frames;
        // Ticks are whole seconds since the first frame: a first frame at 100.4 s and a later one
        // at 103.9 s give tick 3.
        const uint64_t second = frame.time_us / 1'000'000;
        if (result.frames == 1) first_second = second;
        // Time never runs backwards for the records.
        const auto now = static_cast<uint32_t>(std::max(second, first_second) - first_second);
        if (now > ticks.Ticks()) ticks.SetTicks(now);
        // The engine's expired records are purged once kTimeToLive capture seconds have passed
        // since the last purge, not on every frame.
        if (ticks.Ticks() - last_purge >= TDPIConnection::kTimeToLive) {
            engine.Purge();
            last_purge = ticks.Ticks();
        }

        const TFrameInfo info = DecodeFrame(frame.data, kFrameReceived);
        if (!info.HasPorts()) {
            ++result.frames_without_ports;
            continue;
        }
        // Detection gets the frame's time in milliseconds, while the tick source counts seconds.
        const TDPIDetection detection = engine.Detect(info, frame.data, frame.time_us / 1000);
        const uint64_t key = DPIConnKey(info);
        // The value stored is the index the new entry will take, so the first frame of a key
        // creates the entry and names its endpoints, and later frames with the same key only add
        // counts.
        auto [at, added] = index.try_emplace(key, result.connections.size());
        if (added) {
            TClassifiedConnection connection;
            connection.src_addr = info.src_ip_addr;
            connection.src_port = info.src_port_num;
            connection.dst_addr = info.dst_ip_addr;
            connection.dst_port = info.dst_port_num;
            connection.ip_proto = info.ip_proto;
            result.connections.push_back(connection);
        }
        TClassifiedConnection& connection = result.connections[at->second];
        ++connection.frames;
        connection.bytes += frame.data.size();
        // A zero result keeps the earlier protocol, so the last non-zero detection for the
        // connection is the one reported.
        if (detection.protocol != 0) connection.protocol = detection.protocol;
    }
    // Names and groups are looked up once per connection, from its final protocol.
    for (TClassifiedConnection& connection : result.connections) {
        connection.protocol_name = engine.ProtocolName(connection.protocol);
        connection.groups = DPIGroupsOfProtocol(connection.protocol);
    }
    return result;
}

int RunClassify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    TClassification result;
    // Only ECaptureError becomes exit code 1; any other exception leaves RunClassify.
    try {
        result = ClassifyCapture(path);
    } catch (const ECaptureError& e) {
        err << "qbcore: " << path << ": " << e.what() << "\n";
        return 1;
    }
    if (json) {
        out << "{\"file\":" << JsonString(path) << ",\"frames\":" << result.frames
            << ",\"frames_without_ports\":" << result.frames_without_ports << ",\"connections\":[";
        bool first = true;
        for (const TClassifiedConnection& c : result.connections) {
            // Only ip_proto 6 is written as TCP; every other value is written as UDP.
            out << (first ? "" : ",") << "\n{\"transport\":\"" << (c.ip_proto == 6 ? "TCP" : "UDP")
                << "\",\"src\":" << JsonString(c.src_addr.AsString())
                << ",\"src_port\":" << c.src_port
                << ",\"dst\":" << JsonString(c.dst_addr.AsString())
                << ",\"dst_port\":" << c.dst_port << ",\"frames\":" << c.frames
                << ",\"bytes\":" << c.bytes << ",\"protocol\":" << c.protocol
                << ",\"protocol_name\":" << JsonString(c.protocol_name) << ",\"groups\":[";
            bool first_group = true;
            // Groups come out in kDPIGroups order, one name for each bit set in the connection's
            // groups.
            for (const TDPIGroupBit& group : kDPIGroups) {
                if ((c.groups & group.bit) == 0) continue;
                out << (first_group ? "" : ",") << JsonString(std::string(group.name));
                first_group = false;
            }
            out << "]}";
            first = false;
        }
        out << "]}\n";
        return 0;
    }
    for (const TClassifiedConnection& c : result.connections) {
        out << (c.ip_proto == 6 ? "TCP " : "UDP ") << Endpoint(c.src_addr, c.src_port) << " <-> "
            << Endpoint(c.dst_addr, c.dst_port) << "  frames " << c.frames << "  bytes " << c.bytes
            << "  " << c.protocol_name << " (" << c.protocol << ")  " << GroupNames(c.groups)
            << "\n";
    }
    // The totals count every frame read, including those without ports that created no connection.
    out << result.frames << " frames, " << result.connections.size() << " connections, "
        << result.frames_without_ports << " frames without TCP or UDP ports\n";
    return 0;
}

}  // namespace qb

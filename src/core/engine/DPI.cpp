/*
 * Feeds the IP packets of connections to the detection library and maps the protocol numbers it
 * returns onto twelve rule groups. Frames that carry TCP or UDP payload reach Detect, which finds
 * or creates the connection's record under the table's lock and keeps calling the library until it
 * names a protocol or the frame limit forces a give-up. The fixed group lists are merged once into
 * a per-number bit table, which DPIGroupsOfProtocol and TDPIEngine::ActiveGroups read. The active
 * set lives apart from the table, in four atomic 64-bit words that SetActiveSet writes and the
 * packet path reads without a lock.
 */
#include "core/engine/DPI.h"

#include <ndpi_api.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/Error.h"

namespace qb {
namespace {

// The groups' protocols by the detection library's numbers. Each list names
// the protocol the number stands for in the library the core is built with
// (4.2). The table began with an older library's numbering; numbers that name
// a protocol plainly outside their group there were moved where the protocol
// belongs: AmongUs (69) from IM to Gaming, DisneyPlus (71) from Gaming to
// Streaming, MongoDB (60) from File transfer to Database, Tumblr (90) from
// Remote Control to Web; OCSP (63, was P2P), CPHA (53, was Streaming) and
// Nats (68, was IM and Web) belong to no group.
constexpr uint16_t kP2P[] = {24, 25, 33, 34, 35, 36, 37, 42, 62, 98, 99};
constexpr uint16_t kVoIP[] = {38, 78, 94, 95, 100, 101, 125, 144, 158, 162, 189, 194, 201};
constexpr uint16_t kIM[] = {39, 48, 65, 67, 70, 93, 118, 142, 157, 193, 199};
constexpr uint16_t kMail[] = {2, 3, 4, 23, 29, 51, 122};
constexpr uint16_t kWeb[] = {70,  72,  90,  119, 120, 121, 123, 125, 126, 144,
                             176, 178, 179, 180, 211, 219, 220, 221, 239, 241};
constexpr uint16_t kStreaming[] = {32, 50,  52,  54,  55,  56,  57,  58,  59,  61, 71,
                                   87, 124, 133, 134, 145, 156, 165, 174, 198, 240};
constexpr uint16_t kGaming[] = {47,  69,  74,  75,  76,  104, 105, 106,
                                107, 108, 109, 113, 116, 117, 213};
constexpr uint16_t kFileTransfer[] = {1, 11, 16, 22, 41, 96, 97, 121, 166, 175};
constexpr uint16_t kTunnel[] = {66, 79, 80, 86, 91, 115, 159, 161, 163, 214};
constexpr uint16_t kNetManagement[] = {5,   6,   8,   9,   10,  12,  13,  14,  17,  18,
                                       27,  28,  73,  81,  82,  83,  84,  85,  102, 103,
                                       111, 112, 128, 129, 146, 153, 171, 222, 225, 237};
constexpr uint16_t kRemoteControl[] = {15, 77, 88, 89, 92, 148};
constexpr uint16_t kDatabase[] = {19, 20, 40, 60, 114, 167};

// The bits are 1 << i in list order, and DPIGroupTable hands out this order as it stands.
constexpr std::array<TDPIGroup, 12> kGroups = {{
    {0x1, "P2P", kP2P},
    {0x2, "VoIP", kVoIP},
    {0x4, "IM", kIM},
    {0x8, "Mail", kMail},
    {0x10, "Web", kWeb},
    {0x20, "Streaming", kStreaming},
    {0x40, "Gaming", kGaming},
    {0x80, "File transfer", kFileTransfer},
    {0x100, "Tunnel", kTunnel},
    {0x200, "Net Management", kNetManagement},
    {0x400, "Remote Control", kRemoteControl},
    {0x800, "Database", kDatabase},
}};

// Group bits by protocol number, built once.
std::array<uint32_t, kMaxDPIProtocol + 1> BuildGroupsByProtocol() {
    // The table starts at zero, so a number that no group lists maps to no bits.
    std::array<uint32_t, kMaxDPIProtocol + 1> by_protocol{};
    for (const TDPIGroup& group : kGroups) {
        // Bits are ORed, so a number listed in two groups gets both: 70 is in IM (0x4) and Web
        // (0x10) and maps to 0x14. Every listed number must be at most kMaxDPIProtocol, or this
        // index leaves the array.
        for (uint16_t protocol : group.protocols) by_protocol[protocol] |= group.bit;
    }
    return by_protocol;
}

const std::array<uint32_t, kMaxDPIProtocol + 1>& GroupsByProtocol() {
    // A function-local static is built on the first call, and C++ makes that first initialisation
    // thread-safe.
    static const std::array<uint32_t, kMaxDPIProtocol + 1> table = BuildGroupsByProtocol();
    return table;
}

// span's operator[] does no bounds check, so the caller must keep `at + 1` inside the span. Detect
// does this by checking the size first.
uint16_t ReadBE16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The protocol a library answer names: the application protocol, or the
// carrying protocol when the library knows only that.
uint16_t ProtocolOf(const ndpi_protocol& answer) {
    return answer.app_protocol != NDPI_PROTOCOL_UNKNOWN ? answer.app_protocol
                                                        : answer.master_protocol;
}

// FNV-1a step: each byte is XORed in and then multiplied by the 64-bit FNV prime. The caller seeds
// `hash` with the offset basis.
void HashInto(uint64_t& hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;  // 64-bit FNV-1a
    }
}

}  // namespace

std::span<const TDPIGroup> DPIGroupTable() { return kGroups; }

uint32_t DPIGroupsOfProtocol(uint16_t protocol) {
    // Numbers beyond the table give 0 instead of reading past it.
    return protocol <= kMaxDPIProtocol ? GroupsByProtocol()[protocol] : 0;
}

TDPIProtocolSet DPIProtocolsOfGroups(uint32_t mask) {
    TDPIProtocolSet set;
    for (const TDPIGroup& group : kGroups) {
        if ((mask & group.bit) == 0) continue;
        for (uint16_t protocol : group.protocols) set.set(protocol);
    }
    return set;
}

uint64_t DPIConnKey(const TFrameInfo& info) {
    // The endpoint whose bytes compare lower goes first, so both directions
    // give the same key.
    struct TEndpoint {
        TIPAddr addr;
        uint16_t port;
    };
    TEndpoint a{info.src_ip_addr, info.src_port_num};
    TEndpoint b{info.dst_ip_addr, info.dst_port_num};
    const int order = std::memcmp(&a.addr, &b.addr, sizeof(TIPAddr));
    // Ties on the address are broken by port, so a connection between two ports of one host still
    // gets the same key in both directions.
    if (order > 0 || (order == 0 && a.port > b.port)) std::swap(a, b);
    uint64_t hash = 0xcbf29ce484222325ULL;
    HashInto(hash, &a.addr, sizeof(TIPAddr));
    HashInto(hash, &a.port, sizeof(a.port));
    HashInto(hash, &b.addr, sizeof(TIPAddr));
    HashInto(hash, &b.port, sizeof(b.port));
    // The IP protocol goes into the hash, so TCP and UDP between the same endpoints are kept
    // apart.
    HashInto(hash, &info.ip_proto, sizeof(info.ip_proto));
    return hash;
}

// --- TDPIConnection ---------------------------------------------------------------

TDPIConnection::TDPIConnection(const TTickSource& ticks)
    : TCoreGenericCacheItem(ticks),
      flow_(static_cast<ndpi_flow_struct*>(
          ndpi_flow_malloc(ndpi_detection_get_sizeof_ndpi_flow_struct()))) {
    // Failure is reported the way a failed new would report it. The destructor therefore never
    // sees a null flow.
    if (flow_ == nullptr) throw std::bad_alloc();
    // The record is zeroed over the whole size the library reports, so detection starts from a
    // blank flow.
    std::memset(flow_, 0, ndpi_detection_get_sizeof_ndpi_flow_struct());
}

TDPIConnection::~TDPIConnection() { ndpi_free_flow(flow_); }

// --- TDPIEngine -------------------------------------------------------------------

TDPIEngine::TDPIEngine(const TTickSource& ticks) : table_(ticks) {
    module_ = ndpi_init_detection_module(ndpi_no_prefs);
    if (module_ == nullptr) throw EHardException("The protocol detection library failed to start");
    NDPI_PROTOCOL_BITMASK all;
    NDPI_BITMASK_SET_ALL(all);
    ndpi_set_protocol_detection_bitmask2(module_, &all);
    ndpi_finalize_initialization(module_);
}

TDPIEngine::~TDPIEngine() {
    // The flow records go before the module they were used with.
    {
        TLockableGuard guard(table_);
        table_.Clear();
    }
    // The module is released only after the lock is given up.
    ndpi_exit_detection_module(module_);
}

TDPIDetection TDPIEngine::Detect(const TFrameInfo& info, std::span<const uint8_t> frame) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    // Milliseconds on the steady clock since the engine was created, so the library's clock never
    // goes backwards.
    return Detect(info, frame, static_cast<uint64_t>(elapsed.count()));
}

TDPIDetection TDPIEngine::Detect(const TFrameInfo& info, std::span<const uint8_t> frame,
                                 uint64_t time_ms) {
    // An empty answer is protocol 0 and not final, and no record is created.
    if (!info.HasIP() || !info.HasPorts()) return {};
    // The IP packet starts behind the Ethernet header and its 802.1Q tag.
    const size_t ip_offset = frame.size() >= 18 && ReadBE16(frame, 12) == 0x8100 ? 18 : 14;
    // At least one IP byte must remain, because packet[0] is read below.
    if (frame.size() <= ip_offset) return {};
    std::span<const uint8_t> packet = frame.subspan(ip_offset);
    // The library takes the length as an unsigned short, so at most 65535 bytes are passed.
    packet = packet.first(std::min<size_t>(packet.size(), 65535));
    // Only frames that carry payload are inspected: the IP header's length
    // (not Ethernet padding) says how far the packet goes.
    size_t ip_length = packet.size();
    // An IPv4 total length includes the header, while the IPv6 payload length leaves out the
    // 40-byte fixed header. A 60-byte padded Ethernet frame holding a 40-byte IPv4 packet
    // therefore gives 40, not 46.
    if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
        ip_length = ReadBE16(packet, 2);
    } else if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
        ip_length = size_t{40} + ReadBE16(packet, 4);
    }
    ip_length = std::min(ip_length, packet.size());
    // A bare TCP ACK of 40 IP bytes has payload_offset 54, and 54 - 14 = 40 is not below 40, so it
    // is skipped. The first test keeps the subtraction from wrapping.
    if (info.payload_offset < ip_offset || info.payload_offset - ip_offset >= ip_length) return {};

    // The lock stays held through the lookup, the library call and the record updates, so
    // `connection` cannot be purged while it is in use.
    TLockableGuard guard(table_);
    const uint64_t key = DPIConnKey(info);
    TDPIConnection* connection = nullptr;
    if (const int index = table_.IndexOf(key); index >= 0) {
        connection = table_.ValueAt(index);
    } else {
        // The table owns the record from here on. The raw pointer stays valid because unique_ptr
        // does not move the object.
        auto created = std::make_unique<TDPIConnection>(table_.TickSource());
        connection = created.get();
        table_.Add(key, std::move(created));
    }
    // A named or given-up connection never reaches the library again; later frames only refresh
    // and count it.
    if (connection->Protocol() == NDPI_PROTOCOL_UNKNOWN && !connection->GivenUp()) {
        library_calls_.fetch_add(1, std::memory_order_relaxed);
        // frames_ counts every frame that gets past the payload check, so frames 1 to 10 are
        // inspected and the 11th gives up.
        if (connection->FramesInspected() < kMaxInspectedFrames) {
            const ndpi_protocol answer =
                ndpi_detection_process_packet(module_, connection->Flow(), packet.data(),
                                              static_cast<unsigned short>(ip_length), time_ms);
            connection->SetProtocol(ProtocolOf(answer));
        } else {
            // The guessed flag is filled in but not used.
            uint8_t guessed = 0;
            const ndpi_protocol answer =
                ndpi_detection_giveup(module_, connection->Flow(), 0, &guessed);
            connection->SetProtocol(ProtocolOf(answer));
            // A give-up is final even when the answer is still unknown (0).
            connection->SetGivenUp();
        }
    }
    // Every frame with payload restarts the record's 60-tick life, including frames that come
    // after detection.
    connection->Touch();
    connection->CountFrame();
    return {connection->Protocol(),
            connection->Protocol() != NDPI_PROTOCOL_UNKNOWN || connection->GivenUp()};
}

uint32_t TDPIEngine::ActiveGroups(uint16_t protocol) const {
    if (protocol == 0 || protocol > kMaxDPIProtocol) return 0;
    // Protocol 69 is word 1, bit 5.
    const uint64_t word = active_[protocol / 64].load(std::memory_order_relaxed);
    if ((word & (uint64_t{1} << (protocol % 64))) == 0) return 0;
    return DPIGroupsOfProtocol(protocol);
}

void TDPIEngine::SetActiveSet(const TDPIProtocolSet& set) {
    std::array<uint64_t, 4> words{};
    for (size_t i = 0; i < set.size(); ++i) {
        // Only bits 0 to 255 fit into the four words.
        if (set.test(i)) words[i / 64] |= uint64_t{1} << (i % 64);
    }
    for (size_t w = 0; w < words.size(); ++w) {
        // Each word is stored on its own, so a reader between two stores can see some words from
        // the old set and some from the new.
        active_[w].store(words[w], std::memory_order_relaxed);
    }
}

TDPIProtocolSet TDPIEngine::ActiveSet() const {
    TDPIProtocolSet set;
    for (size_t i = 0; i < set.size(); ++i) {
        if ((active_[i / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (i % 64))) != 0) {
            set.set(i);
        }
    }
    return set;
}

int TDPIEngine::ConnectionCount() {
    TLockableGuard guard(table_);
    return table_.Count();
}

std::string TDPIEngine::ProtocolName(uint16_t protocol) const {
    // A null from the library becomes "Unknown" instead of being built into a string.
    const char* name = ndpi_get_proto_name(module_, protocol);
    return name != nullptr ? name : "Unknown";
}

int TDPIEngine::ProtocolByName(const std::string& name) const {
    const auto count = static_cast<uint16_t>(ndpi_get_num_supported_protocols(module_));
    // The lowest number whose name matches, ignoring case, wins.
    for (uint16_t protocol = 0; protocol < count; ++protocol) {
        const char* known = ndpi_get_proto_name(module_, protocol);
        if (known != nullptr && strcasecmp(known, name.c_str()) == 0) return protocol;
    }
    return -1;
}

}  // namespace qb

#pragma once

// The system's connection table, through its netlink interface: the marks
// the nfqueue driver gives connections it hands back to the system, and the
// counters it books their bytes by.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/IPUtil.h"

struct mnl_socket;

namespace qb {

// Clears the `mask` bits of the mark of every connection (IPv4 and IPv6)
// that has any of them set, at most `limit` connections. The number of
// connections cleared, or nullopt with the reason in `error` when the table
// cannot be read. A connection that ends meanwhile is no error.
std::optional<size_t> ClearConnectionMarks(uint32_t mask, std::string* error,
                                           size_t limit = 1000000);

// The number of connections whose mark has any of the `mask` bits set.
std::optional<size_t> CountConnectionMarks(uint32_t mask, std::string* error);

// One connection as a frame shows it: protocol (TCP or UDP), addresses and
// ports (host byte order).
struct TConnTuple {
    uint8_t protocol = 0;
    TIPAddr src;
    TIPAddr dst;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;

    TConnTuple Swapped() const { return {protocol, dst, src, dst_port, src_port}; }
    friend bool operator==(const TConnTuple&, const TConnTuple&) = default;
};

// The system's counters of one direction of a connection.
struct TConnCounters {
    uint64_t bytes = 0;  // IP bytes, a merged packet counted once
    uint64_t packets = 0;
};

// A connection found in the table.
struct TConnEntry {
    uint32_t id = 0;
    uint32_t mark = 0;
    // The frame looked up goes the connection's reply direction.
    bool reply = false;
    // The connection's tuples, as the table keeps them.
    std::optional<TConnTuple> orig_tuple_value;
    std::optional<TConnTuple> reply_tuple_value;
    // Counters exist only for connections made while accounting was on.
    std::optional<TConnCounters> orig;
    std::optional<TConnCounters> replies;
    // The original tuple attribute as the table gave it, which names the
    // connection in later requests; its family and zone.
    std::vector<uint8_t> orig_tuple;
    uint8_t family = 0;
    std::optional<uint16_t> zone;  // network byte order

    const std::optional<TConnCounters>& Counters() const { return reply ? replies : orig; }
};

// A session with the connection table, for one thread.
class TConntrack {
public:
    TConntrack() = default;
    ~TConntrack();
    TConntrack(const TConntrack&) = delete;
    TConntrack& operator=(const TConntrack&) = delete;

    bool Open(std::string* error);
    bool IsOpen() const { return nl_ != nullptr; }
    // The connection the frame with this tuple belongs to, in whichever
    // direction and on whichever side of address translation the frame
    // was seen; nullopt when the table has none.
    std::optional<TConnEntry> Find(const TConnTuple& tuple);
    // The same connection read again.
    std::optional<TConnEntry> Reread(const TConnEntry& entry);
    // Sets the `mask` bits of the connection's mark to those of `value`.
    bool SetMark(const TConnEntry& entry, uint32_t value, uint32_t mask);
    // Every connection whose mark has `value` in its `mask` bits, with its
    // id, mark and counters (the reply flag unset). False when the table
    // cannot be read.
    bool Dump(uint32_t value, uint32_t mask, const std::function<void(const TConnEntry&)>& each,
              std::string* error);

private:
    std::optional<TConnEntry> Get(std::span<const uint8_t> tuple_attr, uint8_t family,
                                  std::optional<uint16_t> zone);

    mnl_socket* nl_ = nullptr;
    uint32_t seq_ = 0;
    std::vector<char> buf_;
};

// The system's switch for connection counters (nf_conntrack_acct): on for
// connections made from now on. Returns the former value, nullopt (with the
// reason) when it cannot be set.
std::optional<int> SetConnectionAccounting(int value, std::string* error);
// The switch's value now, nullopt (with the reason) when it cannot be read.
std::optional<int> ConnectionAccounting(std::string* error);
// The switch as found before the core changed it, kept in the file `record`
// until the core puts it back, so that a core killed before it could puts it
// back at its next start (RestoreRecordedAccounting).
bool RecordConnectionAccounting(const std::string& record, int value, std::string* error);
// Puts back the value a former run recorded and forgets it; nothing without
// a record.
void RestoreRecordedAccounting(const std::string& record);

}  // namespace qb

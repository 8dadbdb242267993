#pragma once

// A packet socket on one bridged adapter: it holds the adapter promiscuous
// (the hardware filter's promiscuous bit; the system counts it in the link's
// promiscuity, so another program's promiscuous request stays untouched when
// it closes), reads the frames on the wire that are not for the machine
// (other hosts, broadcast, multicast) as wire copies, and writes the frames
// bridged to this adapter. Frames sent on the adapter, by the machine or by
// this socket, are never read back, so bridged frames cannot loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/platform/PacketDriver.h"

namespace qb {

class TPacketSocket {
public:
    // Opens the socket on the adapter with that interface index and makes the
    // adapter promiscuous; nullptr and `error` on failure.
    static std::unique_ptr<TPacketSocket> Open(TAdapterHandle ifindex, std::string& error);
    ~TPacketSocket();
    TPacketSocket(const TPacketSocket&) = delete;
    TPacketSocket& operator=(const TPacketSocket&) = delete;

    // Polls readable while wire copies may wait.
    int Fd() const { return fd_; }
    // Reads up to out.size() wire copies (a merged super-frame becomes its
    // wire frames, an 802.1Q tag the system took off goes back in). 0 when
    // none waits. For one reader at a time.
    size_t Read(std::span<TDriverFrame> out);
    // Writes the frames marked wire_copy on the adapter and skips the rest;
    // the number written. Any thread.
    size_t Write(std::span<const TDriverFrame> frames);

    // Frames read that could not be made wire frames (too long for a frame
    // buffer, a merge that cannot be cut); they do not cross the bridge.
    uint64_t Unbridgeable() const { return unbridgeable_.load(std::memory_order_relaxed); }
    // Frames that could not be written.
    uint64_t WriteErrors() const { return write_errors_.load(std::memory_order_relaxed); }

private:
    explicit TPacketSocket(int fd);

    const int fd_;
    // Reader only: the receive buffer and wire frames cut but not handed out yet.
    std::vector<uint8_t> rx_;
    std::vector<TDriverFrame> pending_;
    size_t pending_at_ = 0;
    std::atomic<uint64_t> unbridgeable_{0};
    std::atomic<uint64_t> write_errors_{0};
};

}  // namespace qb

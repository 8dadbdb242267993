#pragma once

// The machine's Ethernet links as the `nfqueue` driver sees them, through
// rtnetlink: the adapter list, one link's state, and a watcher thread that
// signals a real change of the adapter set (added, removed, renamed, new
// hardware address or MTU). Promiscuity, carrier and state changes do not
// count, so the driver's own promiscuous sockets never restart the capture
// threads in a loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/Netlink.h"
#include "core/platform/PacketDriver.h"

namespace qb {

class TLinkTable {
public:
    // What a change of the adapter set compares.
    struct TLinkState {
        std::string name;
        THWAddr hw_addr;
        uint32_t mtu = 0;
        friend bool operator==(const TLinkState&, const TLinkState&) = default;
    };
    using TLinkMap = std::map<TAdapterHandle, TLinkState>;

    // The routing client outlives the table; `on_error` takes the texts of
    // failures of the watcher thread.
    TLinkTable(TRtnetlink& rtnl, std::function<void(std::string)> on_error);
    ~TLinkTable();
    TLinkTable(const TLinkTable&) = delete;
    TLinkTable& operator=(const TLinkTable&) = delete;

    // The Ethernet links (loopback and other kinds left out), also as
    // adapters when `adapters` is given; nullopt with the reason in `error`.
    std::optional<TLinkMap> Dump(std::vector<TDriverAdapter>* adapters, std::string& error);
    // One link by its index, with its promiscuity count when asked.
    std::optional<TDriverAdapter> Query(TAdapterHandle adapter, uint32_t* promiscuity,
                                        std::string& error);
    // True when the system has no link with this index any more.
    bool Gone(TAdapterHandle adapter);

    // Subscribes to link notifications, takes a snapshot of the links and
    // starts the watcher; false with the reason in `error`.
    bool StartWatch(std::string& error);
    // Ends the watcher thread; the event stays readable until Close.
    void StopWatch();
    void Close();

    // Readable after a change of the adapter set, until cleared.
    int ChangeEventFd() const { return change_fd_; }
    void ClearChangeEvent();

private:
    void Watch(std::stop_token stop, TLinkMap links);

    TRtnetlink& rtnl_;
    const std::function<void(std::string)> on_error_;
    std::unique_ptr<TRtnlMonitor> monitor_;
    int change_fd_ = -1;
    int stop_fd_ = -1;
    std::jthread watcher_;
};

}  // namespace qb

/*
 * Reads the kernel's link table over rtnetlink and watches it for changes. Dump, Query and Gone
 * each build an RTM_GETLINK request in a stack buffer, send it through the shared TRtnetlink
 * client, and read answers with ParseLink. StartWatch subscribes a monitor to the link group,
 * creates two eventfds, takes a snapshot with Dump, and starts a thread. The thread keeps its own
 * copy of the snapshot current from notifications and signals change_fd_ when an Ethernet link's
 * name, address or MTU changes. StopWatch must run before Close, because the thread polls the
 * monitor and stop_fd_, which Close frees; the destructor does both in that order.
 */
#include "core/platform/LinkTable.h"

// net/if.h comes before the linux/ headers, which defer to it.
// clang-format off
#include <net/if.h>
// clang-format on
#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Error.h"

namespace qb {

namespace {

// Room for one link request.
constexpr size_t kRequestSize = 1024;

// Writing 1 to an eventfd adds to its counter and makes it readable; a negative descriptor is
// ignored, and so is the result of the write.
void Signal(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
}

// An adapter as the link table describes it; false for links that are no
// Ethernet adapters (loopback, tunnels, ...).
bool ParseLink(const nlmsghdr* nlh, TDriverAdapter& adapter, uint32_t* promiscuity) {
    // Messages too short for an ifinfomsg are rejected before the payload is read.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    TNetlinkAttrs attrs;
    if (!ParseNetlinkAttrs(nlh, sizeof(ifinfomsg), attrs)) return false;
    // The adapter is reset, so fields from an earlier parse into the same object never survive.
    adapter = TDriverAdapter{};
    adapter.handle = static_cast<TAdapterHandle>(ifi->ifi_index);
    if (const nlattr* a = attrs.at[IFLA_IFNAME]; a != nullptr) {
        const auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
        // strnlen keeps the name within the attribute's payload even without a terminating NUL.
        adapter.name.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
    // Only a 6-byte address is taken; any other length leaves the default.
    if (const nlattr* a = attrs.at[IFLA_ADDRESS];
        a != nullptr && mnl_attr_get_payload_len(a) == 6) {
        adapter.hw_addr = THWAddr(
            std::span<const uint8_t, 6>(static_cast<const uint8_t*>(mnl_attr_get_payload(a)), 6));
    }
    if (const nlattr* a = attrs.at[IFLA_MTU]; a != nullptr && mnl_attr_get_payload_len(a) >= 4) {
        adapter.mtu = mnl_attr_get_u32(a);
    }
    if (const nlattr* a = attrs.at[IFLA_IFALIAS]; a != nullptr) {
        const auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
        adapter.friendly_name.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
    if (adapter.friendly_name.empty()) adapter.friendly_name = adapter.name;
    if (promiscuity != nullptr) {
        const nlattr* a = attrs.at[IFLA_PROMISCUITY];
        *promiscuity = a != nullptr && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0;
    }
    // The adapter is filled in even when this returns false, and callers ignore it in that case.
    return ifi->ifi_type == ARPHRD_ETHER && (ifi->ifi_flags & IFF_LOOPBACK) == 0 &&
           !adapter.name.empty();
}

// A link request: all links, or the one with `index`.
nlmsghdr* PutLinkRequest(char* buf, int index) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    return nlh;
}

}  // namespace

TLinkTable::TLinkTable(TRtnetlink& rtnl, std::function<void(std::string)> on_error)
    : rtnl_(rtnl), on_error_(std::move(on_error)) {}

TLinkTable::~TLinkTable() {
    StopWatch();
    Close();
}

std::optional<TLinkTable::TLinkMap> TLinkTable::Dump(std::vector<TDriverAdapter>* adapters,
                                                     std::string& error) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = PutLinkRequest(buf, 0);
    TLinkMap links;
    // Answers that are not RTM_NEWLINK, and links that ParseLink rejects, are skipped. Adapters
    // already pushed stay in `adapters` even if the transaction then fails.
    const int failure = rtnl_.Transact(nlh, true, [&](const nlmsghdr* answer) {
        TDriverAdapter adapter;
        if (answer->nlmsg_type != RTM_NEWLINK || !ParseLink(answer, adapter, nullptr)) return;
        links[adapter.handle] = TLinkState{adapter.name, adapter.hw_addr, adapter.mtu};
        if (adapters != nullptr) adapters->push_back(std::move(adapter));
    });
    if (failure != 0) {
        error = Format("Cannot list the adapters: %s", std::strerror(failure));
        return std::nullopt;
    }
    return links;
}

std::optional<TDriverAdapter> TLinkTable::Query(TAdapterHandle handle, uint32_t* promiscuity,
                                                std::string& error) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = PutLinkRequest(buf, static_cast<int>(handle));
    std::optional<TDriverAdapter> found;
    // Only an answer for exactly this index counts, so a non-Ethernet link at that index is also
    // reported as "No adapter".
    const int failure = rtnl_.Transact(nlh, false, [&](const nlmsghdr* answer) {
        TDriverAdapter adapter;
        if (answer->nlmsg_type == RTM_NEWLINK && ParseLink(answer, adapter, promiscuity) &&
            adapter.handle == handle) {
            found = std::move(adapter);
        }
    });
    if (!found) {
        // ENODEV, or a clean answer with no matching link, means the adapter does not exist; any
        // other errno is reported as a read failure.
        error = failure == 0 || failure == ENODEV
                    ? Format("No adapter with handle %u", handle)
                    : Format("Cannot read adapter %u: %s", handle, std::strerror(failure));
    }
    return found;
}

bool TLinkTable::Gone(TAdapterHandle handle) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = PutLinkRequest(buf, static_cast<int>(handle));
    // Only ENODEV counts as gone. Other failures and non-Ethernet links give false, so an error
    // never makes a link look removed.
    return rtnl_.Transact(nlh, false, [](const nlmsghdr*) {}) == ENODEV;
}

bool TLinkTable::StartWatch(std::string& error) {
    monitor_ = std::make_unique<TRtnlMonitor>(std::initializer_list<unsigned>{RTNLGRP_LINK},
                                              4 * 1024 * 1024);
    change_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // errno comes from whichever call failed last. Descriptors already opened stay in place until
    // Close.
    if (monitor_->Fd() < 0 || change_fd_ < 0 || stop_fd_ < 0) {
        error = Format("Cannot watch the adapters: %s", std::strerror(errno));
        return false;
    }
    // Subscribed before the snapshot, so no change falls between the two.
    std::optional<TLinkMap> links = Dump(nullptr, error);
    if (!links) return false;
    // The snapshot moves into the thread, which then owns its copy of the links without any lock.
    watcher_ = std::jthread([this, snapshot = std::move(*links)](std::stop_token stop) mutable {
        Watch(std::move(stop), std::move(snapshot));
    });
    return true;
}

void TLinkTable::StopWatch() {
    // request_stop alone would not wake a poll with no timeout, so writing to stop_fd_ wakes it;
    // join waits for the thread to end. A second call finds it no longer joinable and does
    // nothing.
    if (watcher_.joinable()) {
        watcher_.request_stop();
        Signal(stop_fd_);
        watcher_.join();
    }
}

void TLinkTable::Close() {
    monitor_.reset();
    // Descriptors are set to -1 after closing, so a repeated Close, as in the destructor, closes
    // nothing twice.
    for (int* fd : {&change_fd_, &stop_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void TLinkTable::ClearChangeEvent() { DrainEventFd(change_fd_); }

void TLinkTable::Watch(std::stop_token stop, TLinkMap links) {
    const int fd = monitor_->Fd();
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            on_error_(Format("Watching the adapters failed: %s", std::strerror(errno)));
            return;
        }
        // The stop event is checked before any pending notification is read, so a requested stop
        // ends the thread without further signals.
        if (fds[1].revents != 0) return;
        bool changed = false;
        // Lost notifications: compare the whole table.
        const bool lost =
            monitor_
                ->ReadPending(
                    [&](const nlmsghdr* nlh) {
                        if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)
                            return;
                        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
                        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
                        const auto handle = static_cast<TAdapterHandle>(ifi->ifi_index);
                        TDriverAdapter adapter;
                        const bool listed =
                            nlh->nlmsg_type == RTM_NEWLINK && ParseLink(nlh, adapter, nullptr);
                        // An RTM_DELLINK, or a link that is no longer an Ethernet adapter, removes
                        // the entry. It counts as a change only if the link was tracked, so a
                        // loopback notification never signals.
                        if (!listed) {
                            changed |= links.erase(handle) > 0;
                            return;
                        }
                        // Promiscuity, carrier and state changes come as RTM_NEWLINK
                        // too; only name, address and MTU count.
                        TLinkState state{adapter.name, adapter.hw_addr, adapter.mtu};
                        auto it = links.find(handle);
                        if (it == links.end() || !(it->second == state)) {
                            links[handle] = std::move(state);
                            changed = true;
                        }
                    },
                    1024)
                .lost;
        if (lost) {
            std::string error;
            // After lost notifications, the whole map is replaced when a fresh Dump differs. If
            // the Dump fails, on_error_ gets the reason and the watch goes on with the old map.
            if (std::optional<TLinkMap> now = Dump(nullptr, error); now && !(*now == links)) {
                links = std::move(*now);
                changed = true;
            } else if (!now) {
                on_error_(error);
            }
        }
        // One signal per poll round, however many links changed; the counter stays readable until
        // ClearChangeEvent.
        if (changed) Signal(change_fd_);
    }
}

}  // namespace qb

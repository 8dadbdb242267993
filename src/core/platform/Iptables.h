#pragma once

// Our two chains in the mangle table and the rules in them, through the
// iptables programs (see NfqueueDriver.h for where they hook and why).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/PacketDriver.h"
#include "core/platform/Program.h"

namespace qb {

class TIptables {
public:
    // A tunnelled adapter: its interface name and its queues, `queues`
    // consecutive numbers from `queue`.
    struct TTunnel {
        std::string name;
        uint16_t queue = 0;
        uint16_t queues = 1;
    };
    using TTunnelMap = std::map<TAdapterHandle, TTunnel>;

    // Chains are <chain_prefix>-PRE and <chain_prefix>-POST; the programs are
    // looked up in `program_dirs` and killed after `timeout`.
    TIptables(std::string chain_prefix, std::vector<std::string> program_dirs,
              std::chrono::milliseconds timeout);

    std::string PreChain() const { return chain_prefix_ + "-PRE"; }
    std::string PostChain() const { return chain_prefix_ + "-POST"; }

    // The full path of one of the iptables programs, or empty when missing.
    std::string Program(const char* name) const;
    // Runs iptables (or ip6tables) with these arguments; `output` gets what it
    // printed, or why it could not run.
    bool Run(bool ipv6, const std::vector<std::string>& args, std::string* output) const;
    // Unhooks and removes our chains, as many times as a crashed run may
    // have hooked them.
    void RemoveChains(bool ipv6) const;
    // Creates and hooks our chains; false with the reason in `error`.
    bool InstallChains(bool ipv6, std::string* error) const;
    // The bits of the connection mark that tell which of our hooks a
    // connection passes (see NfqueueDriver.h): all of them (`mask`), the
    // flag a packet the core hands back carries, the generation in force
    // within its bits (0: nothing is handed back), and each tunnelled
    // adapter's bits for its frames received and sent.
    struct THandBack {
        uint32_t mask = 0;
        uint32_t flag = 0;
        uint32_t generation = 0;
        uint32_t generation_mask = 0;
        std::map<TAdapterHandle, std::pair<uint32_t, uint32_t>> hooks;
    };
    // The input of iptables-restore that fills both chains: a packet the
    // core hands back (flag set) gives its connection its hand-back bits;
    // LAN-to-LAN traffic returns early, as do connections handed back at
    // this hook in the generation in force; the others get their
    // connection's hand-back bits in the packet mark (the core reads them)
    // and each tunnelled adapter goes to its queue.
    std::string RuleText(bool ipv6, std::span<const TLanFilterRange> lan_filter,
                         const TTunnelMap& tunnels, THandBack hand_back) const;
    // Runs the restore `program` on `text` without flushing other chains.
    TCommandResult Restore(const std::string& program, std::string_view text) const;

    // The rules of other programs in `save_text` (the output of
    // iptables-save) that read or write bits of `mask` in the packet or
    // connection mark, each as "table: rule". Our own chains and the jumps
    // to them are not other programs'.
    std::vector<std::string> MarkUsers(std::string_view save_text, uint32_t mask) const;
    // MarkUsers of the machine's IPv4 and IPv6 rules now; nullopt (with the
    // reason in `error`) when they cannot be listed.
    std::optional<std::vector<std::string>> MarkUsersNow(uint32_t mask, std::string* error) const;

private:
    const std::string chain_prefix_;
    const std::vector<std::string> program_dirs_;
    const std::chrono::milliseconds timeout_;
};

}  // namespace qb

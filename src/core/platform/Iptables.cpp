/*
 * Builds and runs iptables and ip6tables command lines that manage two chains in the mangle table,
 * named from a prefix, and the iptables-restore text that fills them. Run finds the program in the
 * configured directories and adds "-w 5" so it waits for the xtables lock. InstallChains and
 * RemoveChains work through Run, while Restore feeds RuleText's output to a restore program with
 * --noflush. MarkUsers scans iptables-save output for rules of others that touch given mark bits,
 * and MarkUsersNow runs both save programs and merges what they report. The only state is the
 * prefix, the program directories and the timeout, all fixed at construction.
 */
#include "core/platform/Iptables.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/Error.h"
#include "core/platform/Program.h"

namespace qb {

TIptables::TIptables(std::string chain_prefix, std::vector<std::string> program_dirs,
                     std::chrono::milliseconds timeout)
    : chain_prefix_(std::move(chain_prefix)),
      program_dirs_(std::move(program_dirs)),
      timeout_(timeout) {}

// FindProgram searches program_dirs_, and an empty result means the program is missing, which Run
// and MarkUsersNow both check.
std::string TIptables::Program(const char* name) const { return FindProgram(program_dirs_, name); }

bool TIptables::Run(bool ipv6, const std::vector<std::string>& args, std::string* output) const {
    // argv[0] is the program's full path; "-w 5" makes the program wait up to five seconds for the
    // xtables lock instead of failing at once when another program holds it.
    std::vector<std::string> argv{Program(ipv6 ? "ip6tables" : "iptables"), "-w", "5"};
    // A missing program is reported through `output` without starting anything, and a caller
    // passing nullptr gets just false.
    if (argv[0].empty()) {
        if (output != nullptr)
            *output = Format("%s was not found", ipv6 ? "ip6tables" : "iptables");
        return false;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Nothing is given as input and timeout_ bounds the run; `output` is replaced by what the
    // command printed, and success means exit code 0 only.
    TCommandResult result = RunCommand(argv, {}, timeout_);
    if (output != nullptr) *output = std::move(result.output);
    return result.exit_code == 0;
}

// Jumps are deleted before the chains, because iptables refuses to delete a chain that is still
// referenced, and a chain is flushed before -X, because -X needs an empty chain.
void TIptables::RemoveChains(bool ipv6) const {
    const std::string pre = PreChain();
    const std::string post = PostChain();
    // One listing tells what is there; without it every removal is tried.
    std::string listing;
    const bool listed = Run(ipv6, {"-t", "mangle", "-S"}, &listing);
    // Counts whole lines of the listing equal to `line`, so a jump to "X-PRE" does not count a
    // jump to "X-PRE2". For example, two lines "-A PREROUTING -j X-PRE" give 2, and two -D runs
    // are then tried.
    auto count = [&](const std::string& line) {
        if (!listed) return 8;  // a crashed run may have hooked a chain more than once
        int n = 0;
        // Searching again from at + 1 finds every occurrence, and the boundary test keeps only
        // those that fill a whole line.
        for (size_t at = listing.find(line); at != std::string::npos;
             at = listing.find(line, at + 1)) {
            const size_t end = at + line.size();
            if ((at == 0 || listing[at - 1] == '\n') &&
                (end == listing.size() || listing[end] == '\n')) {
                ++n;
            }
        }
        return n;
    };
    const int pre_hooks = count("-A PREROUTING -j " + pre);
    const int post_hooks = count("-A POSTROUTING -j " + post);
    // The empty loop does its work in the condition: each pass deletes one jump, and the loop
    // stops at the count, at 16, or at the first failed -D. The 8 guessed when nothing could be
    // listed therefore costs at most one failed run per hook once no jump is left.
    for (int i = 0; i < std::min(pre_hooks, 16) &&
                    Run(ipv6, {"-t", "mangle", "-D", "PREROUTING", "-j", pre}, nullptr);
         ++i) {
    }
    for (int i = 0; i < std::min(post_hooks, 16) &&
                    Run(ipv6, {"-t", "mangle", "-D", "POSTROUTING", "-j", post}, nullptr);
         ++i) {
    }
    // A chain is deleted only after a successful flush. When the listing failed, count returns 8
    // here too, so both are tried anyway.
    for (const std::string& chain : {pre, post}) {
        if (count("-N " + chain) > 0 && Run(ipv6, {"-t", "mangle", "-F", chain}, nullptr)) {
            Run(ipv6, {"-t", "mangle", "-X", chain}, nullptr);
        }
    }
}

// The chains are created first and then hooked, in this order. The first failing step stops the
// run, and the steps already done are not undone here. `error` must not be null.
bool TIptables::InstallChains(bool ipv6, std::string* error) const {
    const std::string pre = PreChain();
    const std::string post = PostChain();
    const std::vector<std::vector<std::string>> steps = {
        {"-t", "mangle", "-N", pre},
        {"-t", "mangle", "-N", post},
        {"-t", "mangle", "-A", "PREROUTING", "-j", pre},
        {"-t", "mangle", "-A", "POSTROUTING", "-j", post},
    };
    for (const auto& step : steps) {
        std::string output;
        if (!Run(ipv6, step, &output)) {
            *error = Format("%s could not set up its chains: %s", ipv6 ? "ip6tables" : "iptables",
                            output.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// One queue, or several by the kernel's hash of the packet's addresses, the
// same both ways: a connection never changes queue, so its frames stay in
// order. (Spreading by the CPU that handles a packet would not keep that.)
std::string NfqueueTarget(const TIptables::TTunnel& tunnel) {
    // Zero or one queue gives a fixed --queue-num. Otherwise the range runs from `queue` to
    // `queue` + `queues` - 1; for example, queue 4 with 3 queues gives "--queue-balance 4:6".
    if (tunnel.queues <= 1) return " -j NFQUEUE --queue-num " + std::to_string(tunnel.queue);
    return Format(" -j NFQUEUE --queue-balance %u:%u", unsigned{tunnel.queue},
                  unsigned{tunnel.queue} + tunnel.queues - 1u);
}

}  // namespace

std::string TIptables::RuleText(bool ipv6, std::span<const TLanFilterRange> lan_filter,
                                const TTunnelMap& tunnels, THandBack hand_back) const {
    const std::string pre = PreChain();
    const std::string post = PostChain();
    // The restore text declares both chains, so restoring it replaces their rules while --noflush
    // leaves every other chain alone.
    std::string text = "*mangle\n:" + pre + " - [0:0]\n:" + post + " - [0:0]\n";
    // A generation of 0 turns hand-back off, and every connmark rule below is then left out.
    const bool hand_back_on = hand_back.generation != 0;
    const std::string flag = Format("0x%x", hand_back.flag);
    // `kept` is the hand-back bits without the flag; for example, mask 0xFF and flag 0x80 give
    // 0x7F.
    const std::string kept = Format("0x%x", hand_back.mask & ~hand_back.flag);
    // Both chains get the same rules, matched on the input interface (-i) in the pre chain and on
    // the output interface (-o) in the post chain.
    for (const std::string& chain : {pre, post}) {
        if (hand_back_on) {
            // A packet the core hands back sets its hook's bit in the
            // connection mark, keeping the bits other hooks (and the core's
            // books) set meanwhile; a mark of an older generation is replaced.
            for (const auto& [handle, tunnel] : tunnels) {
                auto hooks = hand_back.hooks.find(handle);
                if (hooks == hand_back.hooks.end()) continue;
                const uint32_t bit = chain == pre ? hooks->second.first : hooks->second.second;
                const std::string at = "-A " + chain + (chain == pre ? " -i " : " -o ") +
                                       tunnel.name + " -m mark --mark " + flag + "/" + flag;
                // --set-xmark V/M computes (mark & ~M) ^ V. The first rule sets only this hook's
                // bit on a connection already in the current generation. The second clears the
                // kept bits and writes generation|bit. For example, with generation 0x10/0x30, bit
                // 0x01 and kept 0x7F, a connmark of 0x22 becomes 0x11. The two tests exclude each
                // other, so exactly one applies.
                text +=
                    at + Format(" -m connmark --mark 0x%x/0x%x -j CONNMARK --set-xmark 0x%x/0x%x\n",
                                hand_back.generation, hand_back.generation_mask, bit, bit);
                text += at + Format(
                                 " -m connmark ! --mark 0x%x/0x%x -j CONNMARK --set-xmark "
                                 "0x%x/0x%x\n",
                                 hand_back.generation, hand_back.generation_mask,
                                 hand_back.generation | bit, hand_back.mask & ~hand_back.flag);
            }
            // The flag is then cleared from the packet mark of any flagged packet, on any
            // interface, and processing goes on to the next rule.
            text += "-A " + chain + " -m mark --mark " + flag + "/" + flag +
                    " -j MARK --set-xmark 0x0/" + flag + "\n";
        }
        // Only ranges of the family being written are used. A packet whose source and destination
        // both lie in the same range leaves the chain here, before its mark is restored or it is
        // queued.
        for (const TLanFilterRange& range : lan_filter) {
            if (range.first.IsIPv6() != ipv6) continue;
            const std::string span = range.first.AsString() + "-" + range.last.AsString();
            text += "-A " + chain + " -m iprange --src-range " + span + " --dst-range " + span +
                    " -j RETURN\n";
        }
        // Connections in the current generation that carry this hook's bit return here, which
        // includes the handed-back packet that just set it. In the example above, 0x11 matches
        // 0x11/0x31 in the pre chain, but in the post chain with bit 0x02 the test is 0x12/0x32,
        // which it fails, so the packet goes on.
        if (hand_back_on) {
            for (const auto& [handle, tunnel] : tunnels) {
                auto hooks = hand_back.hooks.find(handle);
                if (hooks == hand_back.hooks.end()) continue;
                const uint32_t bit = chain == pre ? hooks->second.first : hooks->second.second;
                text += "-A " + chain + (chain == pre ? " -i " : " -o ") + tunnel.name +
                        Format(" -m connmark --mark 0x%x/0x%x -j RETURN\n",
                               hand_back.generation | bit, hand_back.generation_mask | bit);
            }
            // Copies the kept bits of the connection mark into the packet mark; the flag is
            // outside `kept`, so this rule never sets it.
            text += "-A " + chain + " -j CONNMARK --restore-mark --nfmask " + kept + " --ctmask " +
                    kept + "\n";
        }
        // --queue-bypass lets a packet through when no program is bound to its queue. Interfaces
        // that are not in `tunnels` fall off the end of the chain.
        for (const auto& [handle, tunnel] : tunnels) {
            text += "-A " + chain + (chain == pre ? " -i " : " -o ") + tunnel.name +
                    NfqueueTarget(tunnel) + " --queue-bypass\n";
        }
    }
    text += "COMMIT\n";
    return text;
}

namespace {

// Splits on spaces and tabs with no quoting rules. A blank line gives an empty vector.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", begin);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// Base 0 lets strtoull read hex with 0x, octal with a leading 0, or decimal. The copy supplies the
// terminating NUL. Empty text, trailing characters and values above 32 bits give nullopt.
std::optional<uint32_t> MarkNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
    if (end == copy.c_str() || *end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The mark bits a rule's options touch: "--mark V/M" and "--set-xmark V/M"
// (M, all bits without it), the and/or/xor forms (their bits), and the
// masks of the connection mark's save and restore (all bits by default).
uint32_t MarkBitsOf(const std::vector<std::string_view>& words) {
    // A mask that cannot be read counts as all bits, so a rule whose bits cannot be read is
    // reported rather than missed.
    uint32_t bits = 0;
    bool copies = false;
    uint32_t copy_mask = 0;
    bool copy_mask_given = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view{};
        if (word == "--mark" || word == "--set-xmark" || word == "--set-mark" ||
            word == "--tproxy-mark") {
            // A mark without "/M" compares or sets the whole mark, so every bit counts.
            const size_t slash = next.find('/');
            if (slash == std::string_view::npos) {
                bits |= 0xFFFFFFFFu;
            } else {
                bits |= MarkNumber(next.substr(slash + 1)).value_or(0xFFFFFFFFu);
            }
        } else if (word == "--or-mark" || word == "--xor-mark") {
            bits |= MarkNumber(next).value_or(0xFFFFFFFFu);
        } else if (word == "--and-mark") {
            // --and-mark V clears the bits outside V, so those bits are the ones touched; for
            // example, 0xFFFF0000 gives 0x0000FFFF.
            bits |= ~MarkNumber(next).value_or(0);
        } else if (word == "--save-mark" || word == "--restore-mark") {
            copies = true;
        } else if (word == "--nfmask" || word == "--ctmask" || word == "--mask") {
            // Masks are collected from any rule, but they are used only when that rule also saves
            // or restores. For example, "--restore-mark --nfmask 0xF0 --ctmask 0xF0" gives 0xF0.
            copy_mask |= MarkNumber(next).value_or(0xFFFFFFFFu);
            copy_mask_given = true;
        }
    }
    if (copies) bits |= copy_mask_given ? copy_mask : 0xFFFFFFFFu;
    return bits;
}

}  // namespace

std::vector<std::string> TIptables::MarkUsers(std::string_view save_text, uint32_t mask) const {
    std::vector<std::string> users;
    const std::string pre = PreChain();
    const std::string post = PostChain();
    std::string_view table;
    size_t at = 0;
    // Reads one line at a time. A last line without a newline is still read, and `at` then passes
    // the end, which stops the loop.
    while (at < save_text.size()) {
        size_t end = save_text.find('\n', at);
        if (end == std::string_view::npos) end = save_text.size();
        const std::string_view line = save_text.substr(at, end - at);
        at = end + 1;
        // A "*table" line names the table for every rule up to the next one.
        if (line.starts_with('*')) {
            table = line.substr(1);
            continue;
        }
        if (!line.starts_with("-A ")) continue;
        const std::vector<std::string_view> words = Words(line);
        bool ours = false;
        // A rule is ours when it is appended to one of our chains or jumps to one, whatever table
        // it sits in.
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if ((words[i] == "-A" || words[i] == "-j") &&
                (words[i + 1] == pre || words[i + 1] == post)) {
                ours = true;
            }
        }
        // Rules that touch none of the bits of `mask` are skipped, so a mask of 0 reports nothing.
        if (ours || (MarkBitsOf(words) & mask) == 0) continue;
        users.push_back(table.empty() ? std::string(line)
                                      : std::string(table) + ": " + std::string(line));
    }
    return users;
}

std::optional<std::vector<std::string>> TIptables::MarkUsersNow(uint32_t mask,
                                                                std::string* error) const {
    std::vector<std::string> users;
    // A missing ip6tables-save is skipped, so a machine with IPv4 only still gives an answer, but
    // a missing iptables-save or a failed run of either gives nullopt. `error` must not be null.
    for (const char* name : {"iptables-save", "ip6tables-save"}) {
        const std::string program = Program(name);
        if (program.empty()) {
            if (std::string_view(name) == "ip6tables-save") continue;  // IPv4 only
            *error = Format("%s was not found", name);
            return std::nullopt;
        }
        TCommandResult result = RunCommand({program}, {}, timeout_);
        if (result.exit_code != 0) {
            *error = Format("%s failed: %s", name, result.output.c_str());
            return std::nullopt;
        }
        for (std::string& user : MarkUsers(result.output, mask)) {
            // The same rule text found in both families is kept once, in the order first seen.
            if (std::find(users.begin(), users.end(), user) == users.end()) {
                users.push_back(std::move(user));
            }
        }
    }
    return users;
}

TCommandResult TIptables::Restore(const std::string& program, std::string_view text) const {
    // "-w 5" waits for the xtables lock, and --noflush keeps the chains that `text` does not
    // declare; `text` is handed to RunCommand as its input.
    return RunCommand({program, "-w", "5", "--noflush"}, text, timeout_);
}

}  // namespace qb

// The rule index on random rule lists and frames: FindRule, answering from
// the index, must find every rule that takes the frame in list order (each
// found rule is switched off for the next search), exactly as a walk of the
// whole list with MatchRule does. Addresses, ports and adapters come from
// small pools so that rules and frames meet often.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/Frame.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace {

using namespace qb;

// Aborts the process when a condition fails, so the fuzzer records the input as a crash. Unlike
// assert, it is not compiled out under NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

// TReader hands out the input one byte at a time. Once the input runs out, every Byte() returns 0,
// so a short input still builds whole rules and frames from zeros. More() tells the frame loop
// when to stop.
class TReader {
public:
    TReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// One rule list over a database in a fresh temporary directory. Fuzz() builds it once per process
// and every input reuses it, so inputs are kept apart only by the DeleteAllRules call at the start
// of each run.
struct TFuzzList {
    TFuzzList() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the pattern has to be a writable
        // array, not a pointer to a string literal.
        char pattern[] = "/tmp/qb_fuzz_rule_index_XXXXXX";
        dir = ::mkdtemp(pattern);
        db = std::make_unique<TCoreDB>(dir + "/data");
        {
            TSQLiteLockGuard lock(*db);
            // SQLite is told not to wait for writes to reach the disk, which speeds up the rule
            // writes made for every input. The block limits the lock guard to this one statement,
            // so it is released before the rule list is built.
            db->ExecSQL("PRAGMA synchronous = OFF");
        }
        // The list refers to db and ticks. It is declared after them, so it is destroyed before
        // either of them.
        list = std::make_unique<TCoreRuleList>(*db, ticks);
    }
    std::string dir;
    // A manual tick source starting at 1000. Nothing in this file advances it, so every search in
    // every input sees the same time.
    TManualTickSource ticks{1000};
    std::unique_ptr<TCoreDB> db;
    std::unique_ptr<TCoreRuleList> list;
};

// A function-local static: built on the first call and shared by every later input.
TFuzzList& Fuzz() {
    static TFuzzList fuzz;
    return fuzz;
}

// Small pools make rules and frames meet often. V4 and V6 give eight hosts each through host % 8,
// and Adapter turns a byte into 0, 7 or 8 by b % 3 (b = 4 gives 7).
std::string V4(uint8_t host) { return "10.0.0." + std::to_string(host % 8); }
std::string V6(uint8_t host) { return "2001:db8::" + std::to_string(host % 8); }
uint32_t Adapter(uint8_t b) { return (b % 3 == 0) ? 0 : (b % 3 == 1 ? 7 : 8); }
// Four port specifications. The frame pool in ReadFrame (80, 443, 1234, 5000) hits each single
// port, the list, the range (1234) and none of them (5000).
const char* const kPorts[] = {"80", "443", "1000-2000", "80,443"};

void SetAddr(TRuleAddr& addr, uint8_t kind, uint8_t value) {
    // The high nibble only sets the length of a range. For value 0x21, the start host is 33 % 8 =
    // 1 and the end host is 1 + 2 = 3, giving the range from host 1 to host 3. V4 and V6 take the
    // end modulo 8 again.
    const uint8_t span = value >> 4;
    // The low three bits of kind choose one of eight address types, and bit 0x80 separately sets
    // inversion. For example, kind 0x81 gives an inverted single IPv4 address.
    switch (kind % 8) {
        case 0:
            addr.SetAddrType(TRuleAddrType::atAny);
            break;
        case 1:
            addr.SetAddrType(TRuleAddrType::atSingleIPv4);
            addr.SetAsString(V4(value));
            break;
        case 2:
            addr.SetAddrType(TRuleAddrType::atSingleIPv6);
            addr.SetAsString(V6(value));
            break;
        case 3:
            addr.SetAddrType(TRuleAddrType::atRangeIPv4);
            addr.SetAsString(V4(value) + "," + V4(static_cast<uint8_t>(value % 8 + span % 8)));
            break;
        case 4:
            addr.SetAddrType(TRuleAddrType::atRangeIPv6);
            addr.SetAsString(V6(value) + "," + V6(static_cast<uint8_t>(value % 8 + span % 8)));
            break;
        case 5:
            addr.SetAddrType(TRuleAddrType::atSingleHW);
            addr.SetAsString("02000000000" + std::to_string(value % 4));
            break;
        case 6:
            addr.SetAddrType(TRuleAddrType::atLocalHost);
            break;
        default:
            addr.SetAddrType(TRuleAddrType::atGroup);
            addr.SetAsString("1");
            break;
    }
    addr.SetInverted((kind & 0x80) != 0);
}

// Reads six bytes in a fixed order: head, source kind, source value, destination kind, destination
// value and ports. Every rule starts enabled and has the same name, "r".
std::unique_ptr<TCoreRuleItem> ReadRule(TReader& in) {
    auto rule = std::make_unique<TCoreRuleItem>();
    rule->SetName("r");
    rule->SetEnabled(true);
    const uint8_t head = in.Byte();
    // The bit fields of head overlap. For head 0x25 (37), the direction is 37 % 3 = 1, the adapter
    // byte is 9, giving 9 % 3 = 0 and so adapter 0, and the protocol index is 2 % 4 = 2, giving
    // rpIPv4UDP.
    rule->SetDirection(static_cast<TRuleDirection>(head % 3));
    rule->SetAdapterID(Adapter(static_cast<uint8_t>(head >> 2)));
    const TRuleProtocol protocols[] = {TRuleProtocol::rpAny, TRuleProtocol::rpIPv4TCP,
                                       TRuleProtocol::rpIPv4UDP, TRuleProtocol::rpIPv6Based};
    rule->SetProtocol(protocols[(head >> 4) % 4]);
    const uint8_t src_kind = in.Byte();
    SetAddr(rule->SrcAddr(), src_kind, in.Byte());
    const uint8_t dst_kind = in.Byte();
    SetAddr(rule->DstAddr(), dst_kind, in.Byte());
    const uint8_t ports = in.Byte();
    // Bits 0 and 1 switch on a source or destination port. Bits 2–3 and 4–5 pick the entries in
    // kPorts, and bits 6 and 7 invert them. Without its bit, a port stays as the new rule has it.
    if ((ports & 0x01) != 0) {
        rule->SrcPort().SetPortType(TRulePortType::ptSpecific);
        rule->SrcPort().SetAsString(kPorts[(ports >> 2) % 4]);
        rule->SrcPort().SetInverted((ports & 0x40) != 0);
    }
    if ((ports & 0x02) != 0) {
        rule->DstPort().SetPortType(TRulePortType::ptSpecific);
        rule->DstPort().SetAsString(kPorts[(ports >> 4) % 4]);
        rule->DstPort().SetInverted((ports & 0x80) != 0);
    }
    return rule;
}

// Bit 0 of head sets the direction, head >> 1 sets the adapter, bit 3 chooses IPv6, and bits 4–5
// and 6–7 pick the hardware addresses. With bits 4 and 5 both set, the frame is ARP and only one
// byte is read.
TFrameInfo ReadFrame(TReader& in) {
    TFrameInfo info;
    const uint8_t head = in.Byte();
    info.direction = (head & 1) != 0 ? kFrameSent : kFrameReceived;
    info.adapter_id = Adapter(static_cast<uint8_t>(head >> 1));
    const bool v6 = (head & 0x08) != 0;
    (void)info.src_hw_addr.Parse("02000000000" + std::to_string((head >> 4) % 4));
    (void)info.dst_hw_addr.Parse("02000000000" + std::to_string((head >> 6) % 4));
    // An ARP frame is returned without kHasIP or kHasPorts, so rules that need addresses or ports
    // are tested against frames that carry neither.
    if ((head & 0x10) != 0 && (head & 0x20) != 0) {
        info.SetEtherTypeValue(kEtherTypeARP);
        return info;
    }
    info.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
    info.SetEtherTypeValue(v6 ? kEtherTypeIPv6 : kEtherTypeIPv4);
    const uint8_t addrs = in.Byte();
    info.src_ip_addr = TIPAddr::Parse(v6 ? V6(addrs) : V4(addrs));
    // The destination host comes from the high nibble. For addrs 0x53 (83), the source host is 83
    // % 8 = 3 and the destination host is 5.
    info.dst_ip_addr = TIPAddr::Parse(v6 ? V6(addrs >> 4) : V4(addrs >> 4));
    const uint8_t ports = in.Byte();
    // Bit 0 chooses UDP over TCP. Bits 1–2 and 3–4 index the port pool for the source and
    // destination ports.
    info.ip_proto = (ports & 1) != 0 ? kIPProtoUDP : kIPProtoTCP;
    const uint16_t pool[] = {80, 443, 1234, 5000};
    info.src_port_num = pool[(ports >> 1) % 4];
    info.dst_port_num = pool[(ports >> 3) % 4];
    return info;
}

}  // namespace

// Each input builds a fresh rule list, then checks up to 16 frames: the indexed search must give
// the same indices as a plain walk with MatchRule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TReader in(data, size);
    TCoreRuleList& list = *Fuzz().list;
    // The list's lock is held for the whole run, covering the rebuild, every match and every
    // enable switch.
    TLockableGuard guard(list);
    list.DeleteAllRules();
    // Between 0 and 47 rules.
    const int rule_count = in.Byte() % 48;
    TCoreRuleList::ItemList added;
    for (int i = 0; i < rule_count; ++i) added.push_back(list.Add(ReadRule(in)));
    // All new rules go in through a single InsertItems call, which is skipped when no rule was
    // read.
    if (!added.empty()) list.InsertItems(added, false);

    // Both searches get the same null stream, so their answers can be compared directly.
    TCoreRuleStreamItem* stream = nullptr;
    for (int f = 0; f < 16 && in.More(); ++f) {
        const TFrameInfo frame = ReadFrame(in);
        std::vector<int> walked;
        // The reference result: every index whose rule MatchRule accepts, in list order, with all
        // rules enabled.
        for (int i = 0; i < list.Count(); ++i) {
            if (list.MatchRule(*list.Items(i), frame, {}, stream)) walked.push_back(i);
        }
        std::vector<int> found;
        for (;;) {
            // The cache is cleared before every FindRule call, so each search starts without
            // whatever the previous call left behind.
            list.ClearCache();
            const int index = list.FindRule(frame, {}, stream);
            // A negative index means no remaining enabled rule takes the frame.
            if (index < 0) break;
            found.push_back(index);
            // Switching off the found rule lets the next search reach the next rule that takes the
            // frame. This makes found the full ordered list that walked must equal.
            list.Items(index)->SetEnabled(false);
        }
        // Every rule that was switched off is switched back on, so the next frame meets the same
        // rule set as the walk did.
        for (const int index : found) list.Items(index)->SetEnabled(true);
        // A difference in members or in order aborts the run.
        Check(found == walked);
    }
    return 0;
}

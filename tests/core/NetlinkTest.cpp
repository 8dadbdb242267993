/*
 * Checks the netlink helpers in two ways. NeighbourHWAddr reads hand-built RTM_NEWNEIGH messages.
 * TRtnetlink talks to the running kernel's routing socket: it refuses requests before Open,
 * answers a single link query for loopback with exactly one RTM_NEWLINK, returns ENODEV for an
 * index no link has, and lists at least one link in a dump. Neighbour lookups for documentation
 * addresses come back empty. The second test needs a Linux host with an interface named "lo".
 */
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/platform/Netlink.h"

namespace qb {
namespace {

// An RTM_NEWNEIGH message as the kernel writes it: header, ndmsg, then one
// NDA_LLADDR attribute of `lladdr_len` bytes.
std::vector<uint8_t> NeighbourMessage(uint16_t state, size_t lladdr_len) {
    // RTA_LENGTH adds the 4-byte attribute header: for a 6-byte address that is 10, aligned to 12.
    // With the 12-byte ndmsg after the 16-byte nlmsghdr, len = 16 + 12 + 12 = 40.
    const size_t attr_len = RTA_LENGTH(lladdr_len);
    const size_t len = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ndmsg)) + RTA_ALIGN(attr_len));
    // The buffer is zeroed and rounded up to netlink alignment, so padding and unset fields read
    // as zero.
    std::vector<uint8_t> bytes(NLMSG_ALIGN(len), 0);
    auto* nlh = reinterpret_cast<nlmsghdr*>(bytes.data());
    nlh->nlmsg_len = static_cast<uint32_t>(len);
    nlh->nlmsg_type = RTM_NEWNEIGH;
    auto* ndm = static_cast<ndmsg*>(NLMSG_DATA(nlh));
    ndm->ndm_family = AF_INET;
    ndm->ndm_state = state;
    // The attribute starts right after the aligned ndmsg, where parsers look for the first rtattr.
    auto* rta = reinterpret_cast<rtattr*>(bytes.data() + NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ndmsg))));
    rta->rta_type = NDA_LLADDR;
    rta->rta_len = static_cast<uint16_t>(attr_len);
    // The address bytes count up from 0x10, so the 6-byte case equals expected.
    for (size_t i = 0; i < lladdr_len; ++i) static_cast<uint8_t*>(RTA_DATA(rta))[i] = 0x10 + i;
    return bytes;
}

TEST(NetlinkTest, NeighbourEntriesCountOnlyInUsableStatesWithAnEthernetAddress) {
    const THWAddr expected(THWAddr::THWBytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
    struct TCase {
        const char* what;
        uint16_t state;
        size_t lladdr_len;
        bool found;
    };
    const TCase cases[] = {
        {"reachable", NUD_REACHABLE, 6, true},
        {"stale", NUD_STALE, 6, true},
        {"permanent", NUD_PERMANENT, 6, true},
        {"incomplete", NUD_INCOMPLETE, 6, false},
        {"failed", NUD_FAILED, 6, false},
        {"none", NUD_NONE, 6, false},
        {"not an Ethernet address", NUD_REACHABLE, 20, false},
    };
    for (const TCase& c : cases) {
        std::vector<uint8_t> bytes = NeighbourMessage(c.state, c.lladdr_len);
        const std::optional<THWAddr> got =
            NeighbourHWAddr(reinterpret_cast<const nlmsghdr*>(bytes.data()));
        EXPECT_EQ(got.has_value(), c.found) << c.what;
        // Checking got too keeps the dereference away from a case whose presence check has already
        // failed.
        if (c.found && got) {
            EXPECT_EQ(*got, expected) << c.what;
        }
    }
}

TEST(NetlinkTest, RequestsGetTheKernelsAnswerOrItsRefusal) {
    TRtnetlink client;
    alignas(nlmsghdr) char buf[256] = {};
    auto link_request = [&](int index) {
        std::memset(buf, 0, sizeof buf);
        auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
        nlh->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        nlh->nlmsg_type = RTM_GETLINK;
        static_cast<ifinfomsg*>(NLMSG_DATA(nlh))->ifi_index = index;
        return nlh;
    };
    // Before Open, Transact reports ENOTCONN.
    EXPECT_EQ(client.Transact(link_request(1), false, [](const nlmsghdr*) {}), ENOTCONN);
    ASSERT_EQ(client.Open(), 0);

    int answers = 0;
    const int lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    // false asks for a single object rather than a dump. The callback counts RTM_NEWLINK answers,
    // and exactly one must come for loopback's index.
    EXPECT_EQ(client.Transact(link_request(lo), false,
                              [&](const nlmsghdr* answer) {
                                  if (answer->nlmsg_type == RTM_NEWLINK) ++answers;
                              }),
              0);
    EXPECT_EQ(answers, 1);
    // An index far above any real interface gets the kernel's ENODEV back as Transact's result.
    EXPECT_EQ(client.Transact(link_request(0x7FFFFFF0), false, [](const nlmsghdr*) {}), ENODEV);

    answers = 0;
    // Index 0 with the dump flag lists every link, so loopback at least makes one answer.
    EXPECT_EQ(client.Transact(link_request(0), true,
                              [&](const nlmsghdr* answer) {
                                  if (answer->nlmsg_type == RTM_NEWLINK) ++answers;
                              }),
              0);
    EXPECT_GE(answers, 1) << "a dump lists loopback at least";

    // TEST-NET-3 addresses are never in a neighbour table.
    EXPECT_EQ(ResolveHWAddr(TIPAddr::Parse("203.0.113.77")), std::nullopt);
    EXPECT_EQ(ResolveHWAddr(TIPAddr::Parse("2001:db8::77")), std::nullopt);
    EXPECT_EQ(client.NeighbourAddress(TIPAddr::Parse("203.0.113.77"), static_cast<uint32_t>(lo)),
              std::nullopt);
}

}  // namespace
}  // namespace qb

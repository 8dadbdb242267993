#pragma once

// The network adapter as both programs exchange it: the core lists the
// machine's adapters and the console names them in rules and bridges.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Types.h"
#include "lib/IPUtil.h"

namespace qb {

// ID: the adapter's key, HashBytes of the driver's internal adapter name.
// Name: the friendly name an administrator recognises the adapter by.
class TCommonAdapterItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    uint16_t MTU() const { return mtu_; }
    void SetMTU(uint16_t value) { mtu_ = value; }
    // 0 for Ethernet.
    uint32_t Medium() const { return medium_; }
    void SetMedium(uint32_t value) { medium_ = value; }
    // The driver's adapter handle in the low 32 bits; the high half is 0.
    uint64_t Handle() const { return handle_; }
    void SetHandle(uint64_t value) { handle_ = value; }

    const THWAddr& HWAddr() const { return hw_addr_; }
    void SetHWAddr(const THWAddr& value) { hw_addr_ = value; }
    // The hardware address as 12 upper-case hex digits. Text that does not
    // parse as a hardware address leaves the all-zero address.
    std::string HWString() const { return hw_addr_.AsString(); }
    void SetHWString(std::string_view text) { hw_addr_.Parse(text); }

private:
    uint16_t mtu_ = 0;
    uint32_t medium_ = 0;
    uint64_t handle_ = 0;
    THWAddr hw_addr_;
};

}  // namespace qb

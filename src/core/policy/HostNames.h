#pragma once

// The thread that finds reverse DNS names for the addresses of the streams
// of rules tracking source or destination IP addresses, for display. It
// looks one address up per second at most and never holds the rule list
// while it waits for the resolver.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/base/Types.h"
#include "lib/IPUtil.h"

namespace qb {

class TCoreRuleList;

class TCoreHostNameResolver final : public TWaitableThread {
public:
    using TLookup = std::function<std::optional<std::string>(const TIPAddr& addr)>;

    // rules must outlive the thread. `lookup` is the reverse lookup (the
    // system resolver when empty). A pass starts every `period`, and each
    // lookup waits `spacing` first.
    TCoreHostNameResolver(TCoreRuleList& rules, TErrorSink error_sink, TLookup lookup = {},
                          std::chrono::milliseconds period = std::chrono::milliseconds(60'000),
                          std::chrono::milliseconds spacing = std::chrono::milliseconds(1'000));
    ~TCoreHostNameResolver() override;

    // One pass: the addresses of streams that need a name are collected
    // under the rule list lock, looked up one by one without it, and each
    // name (empty when there is none, or when it is just the address's own
    // text) is given to every stream that still needs one for that address.
    // Ends early when a stop is requested. Returns the addresses looked up.
    int Pass();

protected:
    void Execute() override;

private:
    TCoreRuleList& rules_;
    TLookup lookup_;
    std::chrono::milliseconds period_;
    std::chrono::milliseconds spacing_;
};

}  // namespace qb

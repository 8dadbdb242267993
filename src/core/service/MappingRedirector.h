#pragma once

// The redirect server of a mapping: GET only, no login, and every request is
// answered with 302 and the mapping's current URL as Location. It listens on a
// port the kernel picks, on every IPv4 and IPv6 address; the mapping's
// redirect-URL connections are sent to that port.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/policy/Mappings.h"
#include "core/service/HttpServer.h"

namespace qb {

class TCoreHttpMappingRedirector final : public TCoreHttpServer, public TMappingRedirector {
public:
    // Starts at once; raises EHardException when no port can be bound. The
    // item must outlive the server (it owns it).
    explicit TCoreHttpMappingRedirector(const TCoreMappingItem& item,
                                        std::function<void(const std::string&)> error_log = {});
    ~TCoreHttpMappingRedirector() override;

    uint16_t Port() const override { return BoundPort(); }

    // A factory for the mapping list.
    static TMappingRedirectorFactory Factory(std::function<void(const std::string&)> error_log);

protected:
    void HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override;

private:
    const TCoreMappingItem& item_;
};

}  // namespace qb

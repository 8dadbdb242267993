#include "core/service/MappingRedirector.h"

#include <utility>

namespace qb {

namespace {

constexpr int kStatusFound = 302;

// A redirect request has no body and needs no long connection.
TCoreHttpServer::TLimits RedirectLimits() {
    TCoreHttpServer::TLimits limits;
    limits.max_body = 0;
    limits.max_unpacked_body = 0;
    limits.max_header_memory = 32 * 1024;
    limits.max_connections = 64;
    limits.max_connections_per_ip = 16;
    limits.idle_timeout_s = 10;
    return limits;
}

}  // namespace

TCoreHttpMappingRedirector::TCoreHttpMappingRedirector(
    const TCoreMappingItem& item, std::function<void(const std::string&)> error_log)
    : item_(item) {
    SetServedMethods(hmGet);
    SetAuthenticatedMethods(0);
    SetCompressReplies(false);
    SetKeepAlive(false);
    SetDefaultPort(0);
    SetLimits(RedirectLimits());
    SetErrorLog(std::move(error_log));
    Start();
}

TCoreHttpMappingRedirector::~TCoreHttpMappingRedirector() { Stop(); }

void TCoreHttpMappingRedirector::HandleGet(TCoreHttpRequest& /*request*/,
                                           TCoreHttpResponse& /*response*/) {
    // The URL holds no control character (the item refuses such text), so
    // it cannot end the header early.
    Fail(kStatusFound, item_.RedirectURL());
}

TMappingRedirectorFactory TCoreHttpMappingRedirector::Factory(
    std::function<void(const std::string&)> error_log) {
    return [error_log = std::move(error_log)](const TCoreMappingItem& item) {
        return std::make_unique<TCoreHttpMappingRedirector>(item, error_log);
    };
}

}  // namespace qb

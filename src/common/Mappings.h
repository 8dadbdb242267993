#pragma once

// Mappings: what a rule's mapped ports lead to, a local port or a web
// redirect.

#include <cstdint>
#include <string>

#include "common/Types.h"

namespace qb {

// Ordinals are stored; keep the order.
enum class TMappingType : uint8_t { mtLocalPort, mtRedirectURL };

// Published, in this order: ID, Name, MappingType, LocalPort, RedirectURL.
class TCommonMappingItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    TMappingType MappingType() const { return mapping_type_; }
    void SetMappingType(TMappingType value) { mapping_type_ = value; }
    uint16_t LocalPort() const { return local_port_; }
    void SetLocalPort(uint16_t value) { local_port_ = value; }

    // Virtual so that the core can guard the text with a lock of its own.
    // The URL goes into the Location header of a redirect: text with a
    // control character (below 0x20, or 0x7F) raises ESoftException and the
    // old value stays.
    virtual std::string RedirectURL() const { return redirect_url_; }
    virtual void SetRedirectURL(std::string value);

private:
    TMappingType mapping_type_ = TMappingType::mtLocalPort;
    uint16_t local_port_ = 0;
    std::string redirect_url_;
};

}  // namespace qb

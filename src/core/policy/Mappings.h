#pragma once

// The core's mappings, stored in MAPPING. Every mapping has a redirect server
// of its own (made by the service layer through the list's redirector
// factory) whose port is the target of its redirect-URL mapping; the frames
// themselves are rewritten by TCoreFrameMapper (Translations.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Lock.h"
#include "common/Mappings.h"
#include "common/ThreadAnnotations.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreMappingItem;

// The HTTP server of one mapping that answers every request with a redirect
// to the mapping's URL. Destroying it stops it and waits for its requests.
class TMappingRedirector {
public:
    virtual ~TMappingRedirector() = default;
    // The port it listens on.
    virtual uint16_t Port() const = 0;
};

// Makes and starts the redirect server of an item; raises when it cannot
// listen. The server reads the item's URL for every request.
using TMappingRedirectorFactory =
    std::function<std::unique_ptr<TMappingRedirector>(const TCoreMappingItem&)>;

class TCoreMappingItem : public TCommonMappingItem {
public:
    TCoreMappingItem() = default;
    ~TCoreMappingItem() override;

    // Read by the redirect server's connection threads while commands may
    // change it: both go through the item's own lock.
    std::string RedirectURL() const override;
    void SetRedirectURL(std::string value) override;

    // The redirect server's port; 0 while the item has no server.
    uint16_t RedirectPort() const { return redirector_ ? redirector_->Port() : 0; }
    bool HasRedirector() const { return redirector_ != nullptr; }
    void SetRedirector(std::unique_ptr<TMappingRedirector> redirector) {
        redirector_ = std::move(redirector);
    }

    // Where frames of this mapping go: the local port, or the redirect
    // server's port. 0: nowhere (such frames are left alone).
    uint16_t TargetPort() const {
        return MappingType() == TMappingType::mtLocalPort ? LocalPort() : RedirectPort();
    }

private:
    mutable TMutex url_lock_;
    // Declared last: destroyed (and its requests finished) first, while the
    // URL and its lock still exist.
    std::unique_ptr<TMappingRedirector> redirector_;
};

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
public:
    explicit TCoreMappingList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

    // Set before the first load: every item that joins the list from then on
    // gets its redirect server from it (an item whose server cannot start
    // does not join). Without a factory items have none.
    void SetRedirectorFactory(TMappingRedirectorFactory factory) REQUIRES(this) {
        redirector_factory_ = std::move(factory);
    }

    // Whether the list held at least one mapping after its last change; read
    // without the lock on the packet path.
    bool HasMappings() const { return has_mappings_.load(std::memory_order_relaxed); }

protected:
    std::string GetTableName() const override { return "MAPPING"; }
    std::vector<std::string> GetFieldNames() const override {
        return {"MAPPING_TYPE", "LOCAL_PORT", "REDIRECT_URL"};
    }
    void BindParams(const TCoreMappingItem& item) override;
    std::unique_ptr<TCoreMappingItem> CreateItemFromRow() override;
    void ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) override REQUIRES(this);
    void Changed() override REQUIRES(this);

private:
    TMappingRedirectorFactory redirector_factory_ GUARDED_BY(this);
    std::atomic<bool> has_mappings_{false};
};

}  // namespace qb

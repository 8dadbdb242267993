#include "core/engine/ThreadInfo.h"

namespace qb {

bool TCoreThreadMailbox::Post(const TDriverFrame& frame) {
    bool wake = false;
    {
        TMutexGuard guard(lock_);
        if (inbox_.size() >= kInboxCapacity) return false;
        wake = inbox_.empty();
        inbox_.push_back(frame);
    }
    // The thread takes everything at once, so only the first frame wakes it.
    if (wake) inbox_event_.Set();
    return true;
}

void TCoreThreadMailbox::Take(std::vector<TDriverFrame>& frames) {
    frames.clear();
    TMutexGuard guard(lock_);
    // Swapping keeps both vectors' capacity: no allocation once warm.
    inbox_.swap(frames);
}

void TCoreThreadInfoList::Register(uint32_t adapter_id, TCoreThreadInfoItem item) {
    TMutexGuard guard(lock_);
    items_[adapter_id] = std::move(item);
}

void TCoreThreadInfoList::Unregister(uint32_t adapter_id, const TCoreThreadMailbox* mailbox) {
    TMutexGuard guard(lock_);
    auto it = items_.find(adapter_id);
    if (it != items_.end() && it->second.mailbox == mailbox) items_.erase(it);
}

void TCoreThreadInfoList::BroadcastBridgesChanged() {
    TMutexGuard guard(lock_);
    for (auto& [id, item] : items_) item.mailbox->BridgesChanged().Set();
}

bool TCoreThreadInfoList::BridgeFrame(uint32_t adapter_id, const TDriverFrame& frame) {
    // Held while posting, so the mailbox cannot go away under us.
    TMutexGuard guard(lock_);
    auto it = items_.find(adapter_id);
    return it != items_.end() && it->second.mailbox->Post(frame);
}

bool TCoreThreadInfoList::Contains(uint32_t adapter_id) {
    TMutexGuard guard(lock_);
    return items_.contains(adapter_id);
}

}  // namespace qb

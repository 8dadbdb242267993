#pragma once

// Which capture thread serves which adapter: the way to tell every capture
// thread that the bridges changed, and the way a frame crosses a bridge. A
// frame bridged to an adapter is handed to that adapter's capture thread,
// which decides it as an outgoing frame of its adapter; so the rules are
// never entered again from inside a pass over them (the dequeue round
// forwards while it holds the rule list), and the frame holds nothing of the
// thread that bridged it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "core/base/Types.h"
#include "core/platform/PacketDriver.h"

namespace qb {

// What other threads hand to one capture thread.
class TCoreThreadMailbox {
public:
    // Frames a mailbox keeps for its thread; more are dropped.
    static constexpr size_t kInboxCapacity = 8192;

    // Set when the bridges changed: the thread re-evaluates whether its
    // adapter is bridged.
    TEvent& BridgesChanged() { return bridges_changed_; }
    // Set while bridged frames wait in the inbox.
    TEvent& InboxEvent() { return inbox_event_; }

    // Copies a frame into the inbox; false when it is full.
    bool Post(const TDriverFrame& frame);
    // Swaps the waiting frames into `frames` (emptied first); for the thread.
    void Take(std::vector<TDriverFrame>& frames);

private:
    TEvent bridges_changed_;
    TEvent inbox_event_;
    TMutex lock_;
    std::vector<TDriverFrame> inbox_ GUARDED_BY(lock_);
};

struct TCoreThreadInfoItem {
    std::string adapter_name;
    TAdapterHandle handle = 0;
    TCoreThreadMailbox* mailbox = nullptr;  // the capture thread's; not owned
};

// The process-wide map from adapter ID to its capture thread.
class TCoreThreadInfoList {
public:
    // Stores the thread's entry, replacing one with the same adapter ID.
    void Register(uint32_t adapter_id, TCoreThreadInfoItem item);
    // Removes the entry if it is still the one with this mailbox.
    void Unregister(uint32_t adapter_id, const TCoreThreadMailbox* mailbox);
    // Tells every registered thread that the bridges changed.
    void BroadcastBridgesChanged();
    // Hands a frame to the capture thread of the adapter. False (the frame is
    // not sent on) when the adapter has no running capture thread or its
    // inbox is full.
    bool BridgeFrame(uint32_t adapter_id, const TDriverFrame& frame);
    bool Contains(uint32_t adapter_id);

private:
    TMutex lock_;
    std::map<uint32_t, TCoreThreadInfoItem> items_ GUARDED_BY(lock_);
};

}  // namespace qb

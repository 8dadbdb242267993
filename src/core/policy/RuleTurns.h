#pragma once

// Long work on the rule list in turns: the list lock is held for a few
// hundred steps at a time (some hundred microseconds), so that a usage flush,
// a purge or a live-usage read over many streams never holds it long and the
// packet path waits at most one turn.
//
// Locking: each turn takes the list lock itself (re-entrant: a caller that
// holds it keeps it across the turns, and then nothing pauses between them).
// The steps run with the lock held.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "core/base/FastMap.h"

namespace qb {

// What a step of a walk over the streams in turns did: how many steps of
// work it counts as, and whether its stream needs another step (the work was
// cut to keep the turn short).
struct TStreamTurnStep {
    size_t steps = 1;
    bool unfinished = false;
};

class TRuleTurns {
public:
    // Steps of work under the list lock in one turn.
    static constexpr size_t kStepsPerTurn = 512;

    // Tests: runs between two turns, without the list lock unless the caller
    // holds it. Set before the list is used.
    void SetHook(std::function<void()> hook) { hook_ = std::move(hook); }

    // step(0) ... step(count - 1), the list lock held for kStepsPerTurn steps
    // at a time.
    template <class List, class F>
    void InTurns(List& list, size_t count, F&& step) const;

    // start() under the first turn's lock, then step(rule, stream) for every
    // stream of every rule, the list lock held for kStepsPerTurn steps at a
    // time. The rules are visited by the IDs they had at the start, the
    // streams of each rule by key from after the last key the previous turn
    // saw: streams that come or go between turns neither shift the walk nor
    // are met twice; one that comes behind the walk's place is not met. A
    // step returns nothing (one step), a number of steps, or a
    // TStreamTurnStep: one that is not finished ends the turn and is called
    // again for the same stream in the next. A rule looked up counts as a
    // step, so a turn over many rules without streams is bounded too.
    template <class List, class S, class F>
    void StreamsInTurns(List& list, S&& start, F&& step) const;

private:
    // Between two turns: lets waiting threads take the lock (when the caller
    // does not hold it anyway) and runs the tests' hook.
    void BetweenTurns(bool nested) const;

    std::function<void()> hook_;
};

template <class List, class F>
void TRuleTurns::InTurns(List& list, size_t count, F&& step) const {
    bool nested = false;
    for (size_t begin = 0; begin < count; begin += kStepsPerTurn) {
        if (begin != 0) BetweenTurns(nested);
        TLockableGuard guard(list);
        nested = list.LockDepth() > 1;
        const size_t end = std::min(count, begin + kStepsPerTurn);
        for (size_t i = begin; i < end; ++i) step(i);
    }
}

template <class List, class S, class F>
void TRuleTurns::StreamsInTurns(List& list, S&& start, F&& step) const {
    std::vector<uint32_t> rule_ids;
    size_t rule = 0;    // the place of the walk: rule_ids[rule],
    uint64_t next = 0;  // its streams from this key on
    bool nested = false;
    for (bool first = true;; first = false) {
        if (!first) BetweenTurns(nested);
        TLockableGuard guard(list);
        if (first) {
            nested = list.LockDepth() > 1;
            rule_ids.reserve(static_cast<size_t>(list.Count()));
            for (const auto& item : list) rule_ids.push_back(item->ID());
            start();
        }
        size_t steps = 0;
        while (rule < rule_ids.size() && steps < kStepsPerTurn) {
            ++steps;
            auto* item = list.FindByID(rule_ids[rule]);
            if (item == nullptr) {  // deleted meanwhile
                ++rule;
                next = 0;
                continue;
            }
            const auto& keys = item->Streams().Keys();
            const auto& streams = item->Streams().Values();
            size_t end = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), next) -
                                             keys.begin());
            bool unfinished = false;
            for (; end < keys.size() && steps < kStepsPerTurn; ++end) {
                using R = decltype(step(*item, *streams[end]));
                if constexpr (std::is_void_v<R>) {
                    step(*item, *streams[end]);
                    ++steps;
                } else if constexpr (std::is_same_v<R, TStreamTurnStep>) {
                    const TStreamTurnStep done = step(*item, *streams[end]);
                    steps += done.steps;
                    if (done.unfinished) {
                        // The same stream again, first thing next turn.
                        unfinished = true;
                        break;
                    }
                } else {
                    steps += static_cast<size_t>(step(*item, *streams[end]));
                }
            }
            if (unfinished) {
                next = keys[end];
                break;
            }
            if (end == keys.size()) {
                ++rule;
                next = 0;
            } else if (end > 0) {
                next = static_cast<uint64_t>(keys[end - 1]) + 1;
            }
        }
        if (rule == rule_ids.size()) return;
    }
}

}  // namespace qb

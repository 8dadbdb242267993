/*
 * Between turns, pauses unless the lock is nested, then runs the hook.
 */
#include "core/policy/RuleTurns.h"

namespace qb {

void TRuleTurns::BetweenTurns(bool nested) const {
    if (!nested) PauseBetweenTurns();
    if (hook_) hook_();
}

}  // namespace qb

/*
 * Takes one rule's new finding into its state and decides whether a message is due now.
 */
#include "AlertState.h"

std::optional<Told> Step(RuleState& state, const Condition& condition, std::int64_t nowMs, std::int64_t periodMs)
{
    // Unknown leaves the state alone, yet a change held back earlier can still be told below.
    if (condition.verdict != Verdict::Unknown) {
        const bool firing = condition.verdict == Verdict::Firing;
        if (firing != state.firing) {
            state.firing = firing;
            state.since = nowMs;
        }
        state.detail = condition.detail;
    }
    if (state.firing == state.saidFiring) return std::nullopt;
    // With a period of 60 s, a rule told at 100 s that resolves at 120 s is told by the first call
    // from 160 s on; if it fires again before that, nothing is said.
    if (state.saidAt != 0 && nowMs - state.saidAt < periodMs) return std::nullopt;
    state.saidFiring = state.firing;
    state.saidAt = nowMs;
    return Told{state.firing, state.detail, state.since};
}

#pragma once
// A rule's state from one round to the next: what the last evaluation found, and what was
// last told. A rule says so once when it fires and once when it resolves; a change within
// the rule's period after the last message is told when the period ends (flapping makes
// one message a period, and the last state is always told in the end).
#include <cstdint>
#include <optional>
#include <string>

enum class Verdict {
    Quiet,
    Firing,
    Unknown,  // not to be judged now (the data is behind, the database away): as it was
};

struct Condition {
    Verdict verdict = Verdict::Unknown;
    std::string detail;  // what was found, for the message
};

struct RuleState {
    bool firing = false;
    std::int64_t since = 0;  // when `firing` last changed (ms)
    std::string detail;
    bool saidFiring = false;  // what the last message said
    std::int64_t saidAt = 0;  // when it went (0: never)

    bool operator==(const RuleState&) const = default;
};

// A message to send: the state and what was found.
struct Told {
    bool firing = false;
    std::string detail;
    std::int64_t since = 0;
};

// Takes a round's condition into the state; gives the message to send, if any.
std::optional<Told> Step(RuleState& state, const Condition& condition, std::int64_t nowMs, std::int64_t periodMs);

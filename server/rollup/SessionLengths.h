#pragma once
// How long sessions were: a count per length in whole seconds, stored as delta-coded
// varints (length step, count). The median and the length buckets of any range come from
// these without reading a session; a day's histogram is bounded by the lengths that
// occur, not by the sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SessionLengths {
public:
    // Throws std::runtime_error for bytes that are no histogram.
    static SessionLengths FromBytes(std::string_view bytes);
    std::string Bytes() const;

    // count may be negative: a session that grew leaves its old length.
    void Add(std::int64_t seconds, std::int64_t count = 1);
    void Merge(const SessionLengths& other);

    std::int64_t Sessions() const;
    // The middle length, or the mean of the middle two; nothing without sessions.
    std::optional<double> MedianSeconds() const;
    // Sessions at least from and shorter than to seconds (to < 0: no upper bound).
    std::int64_t Between(std::int64_t from, std::int64_t to) const;

private:
    // Sorted by length, each length once, no zero counts.
    const std::vector<std::pair<std::int64_t, std::int64_t>>& Sorted() const;

    mutable std::vector<std::pair<std::int64_t, std::int64_t>> counts_;
    mutable bool sorted_ = true;
};

/*
 * Keeps a histogram as pairs of length and count that Add and Merge simply append to. Every reader
 * goes through Sorted, which puts the pairs in order and sums equal lengths when something was
 * added since. Bytes and FromBytes rely on that order, because only the steps between lengths are
 * stored.
 */
#include "SessionLengths.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Takes the bytes it reads off the front of in. Input that ends early, or a tenth byte that still
// asks for more, throws.
std::uint64_t GetVarint(std::string_view& in)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) break;
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("a stored histogram of session lengths is damaged");
}

}  // namespace

// Steps add up to lengths, so the pairs come out in stored order and sorted_ may stay true.
SessionLengths SessionLengths::FromBytes(std::string_view bytes)
{
    SessionLengths lengths;
    std::int64_t seconds = 0;
    while (!bytes.empty()) {
        seconds += static_cast<std::int64_t>(GetVarint(bytes));
        const auto count = static_cast<std::int64_t>(GetVarint(bytes));
        lengths.counts_.emplace_back(seconds, count);
    }
    return lengths;
}

// Two sessions of 60 s and one of 90 s are written as 60, 2, 30, 1.
std::string SessionLengths::Bytes() const
{
    std::string bytes;
    std::int64_t previous = 0;
    for (const auto& [seconds, count] : Sorted()) {
        PutVarint(bytes, static_cast<std::uint64_t>(seconds - previous));
        PutVarint(bytes, static_cast<std::uint64_t>(count));
        previous = seconds;
    }
    return bytes;
}

void SessionLengths::Add(std::int64_t seconds, std::int64_t count)
{
    counts_.emplace_back(std::max<std::int64_t>(seconds, 0), count);
    sorted_ = false;
}

void SessionLengths::Merge(const SessionLengths& other)
{
    counts_.insert(counts_.end(), other.counts_.begin(), other.counts_.end());
    sorted_ = false;
}

// Works in place, as out never passes i. {60, 1}, {30, 2}, {60, -1} becomes {30, 2}: sums of zero
// or less are dropped. Even const readers may thus change counts_.
const std::vector<std::pair<std::int64_t, std::int64_t>>& SessionLengths::Sorted() const
{
    if (sorted_) return counts_;
    std::sort(counts_.begin(), counts_.end());
    std::size_t out = 0;
    for (std::size_t i = 0; i < counts_.size();) {
        std::pair<std::int64_t, std::int64_t> merged = counts_[i++];
        while (i < counts_.size() && counts_[i].first == merged.first) merged.second += counts_[i++].second;
        if (merged.second > 0) counts_[out++] = merged;
    }
    counts_.resize(out);
    sorted_ = true;
    return counts_;
}

std::int64_t SessionLengths::Sessions() const
{
    return Between(0, -1);
}

std::int64_t SessionLengths::Between(std::int64_t from, std::int64_t to) const
{
    std::int64_t sessions = 0;
    for (const auto& [seconds, count] : Sorted()) {
        if (seconds >= from && (to < 0 || seconds < to)) sessions += count;
    }
    return sessions;
}

// With four sessions low is 1 and high is 2; lengths 10, 20, 40, 50 give 30. With an odd number
// both are the same position.
std::optional<double> SessionLengths::MedianSeconds() const
{
    const std::int64_t sessions = Sessions();
    if (sessions == 0) return std::nullopt;
    // The lengths at positions (sessions - 1) / 2 and sessions / 2, counted from 0.
    const std::int64_t low = (sessions - 1) / 2;
    const std::int64_t high = sessions / 2;
    std::optional<std::int64_t> lowLength;
    std::int64_t seen = 0;
    for (const auto& [seconds, count] : Sorted()) {
        seen += count;
        if (!lowLength && seen > low) lowLength = seconds;
        if (seen > high) return (static_cast<double>(*lowLength) + static_cast<double>(seconds)) / 2;
    }
    return std::nullopt;
}

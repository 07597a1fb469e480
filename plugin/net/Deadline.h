#pragma once
#include <algorithm>
#include <chrono>

// The time one exchange may take as a whole; every single wait is cut to what is left.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(unsigned totalMs) : end(Clock::now() + std::chrono::milliseconds(totalMs)) {}
    bool Passed() const { return Clock::now() >= end; }
    // stepMs, or what is left of the whole when that is less; 0 once it has passed.
    unsigned Cap(unsigned stepMs) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return 0;
        return static_cast<unsigned>(std::min<long long>(left, stepMs));
    }

private:
    Clock::time_point end;
};

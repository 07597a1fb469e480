#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What a Statistics object shares with its worker threads. Shared ownership keeps it
// alive until the object and the last worker that refers to it are done, so the engine
// may destroy the object while reports are still being sent.
class StatisticsState {
public:
    StatisticsState(std::string serverUrl, std::string chapter, std::string language, std::string version);
    StatisticsState(const StatisticsState&) = delete;
    StatisticsState& operator=(const StatisticsState&) = delete;

    // Copies taken under the lock: the script thread may rewrite either meanwhile.
    std::string ServerUrl() const;
    void SetServerUrl(std::string url);
    std::string Windowed() const;
    void SetWindowed(std::string text);

    // Fixed after construction.
    const std::string chapter;
    const std::string language;
    const std::string version;

    // Seconds between "Tick" reports; a repeat thread runs on while it is above 0.
    std::atomic<std::int32_t> repeatSeconds{0};
    static_assert(std::atomic<std::int32_t>::is_always_lock_free);
    // Which repeat thread is the object's own: each one that SetRepeat starts takes the
    // next number, and a thread that wakes to find a later number ends without a "Tick",
    // so a repeat paused and resumed within one sleep never runs twice.
    std::atomic<std::uint32_t> repeatGeneration{0};

private:
    mutable std::mutex lock;
    std::string serverUrl;
    // The game's "WindowedMode" text, read on the script thread at the last Send or
    // SetRepeat: workers never call into the engine.
    std::string windowed;
};

#include "WinHttpWatchdog.h"

#include <stdexcept>

WinHttpWatchdog::WinHttpWatchdog(unsigned milliseconds) : timer(CreateThreadpoolTimer(Fire, this, nullptr))
{
    if (!timer) throw std::runtime_error("no thread-pool timer");
    // Relative due times are negative, in units of 100 ns.
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(milliseconds) * 10'000);
    FILETIME dueTime{due.LowPart, due.HighPart};
    SetThreadpoolTimer(timer.get(), &dueTime, 0, 0);
}

bool WinHttpWatchdog::Expired() const
{
    std::lock_guard guard(lock);
    return expired;
}

HINTERNET WinHttpWatchdog::Enter(UniqueInternet& handle)
{
    std::lock_guard guard(lock);
    if (expired || !handle) return nullptr;
    inCall = &handle;
    return handle.get();
}

bool WinHttpWatchdog::Leave()
{
    std::lock_guard guard(lock);
    inCall = nullptr;
    return !cutOff;
}

void CALLBACK WinHttpWatchdog::Fire(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER)
{
    auto& watchdog = *static_cast<WinHttpWatchdog*>(self);
    std::lock_guard guard(watchdog.lock);
    watchdog.expired = true;
    // Only the handle of a call in progress: between calls the owner sees the expiry
    // before it makes the next one, and no handle is closed under its hands.
    if (watchdog.inCall) {
        watchdog.inCall->reset();
        watchdog.cutOff = true;
    }
}

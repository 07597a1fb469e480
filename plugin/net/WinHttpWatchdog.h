#pragma once
#include "Handles.h"
#include "WinHttp.h"

#include <mutex>

// Caps a WinHTTP exchange as a whole. Every blocking call is made through Run; when the
// time is up while a call is in progress, the handle of that call is closed from the
// thread pool, which makes the call give up (ERROR_WINHTTP_OPERATION_CANCELLED), and no
// further call is made. The owner's UniqueInternet is then empty, so nothing is closed
// twice. The timer is stopped, and a running callback waited for, when the watchdog ends.
class WinHttpWatchdog {
public:
    explicit WinHttpWatchdog(unsigned milliseconds);
    WinHttpWatchdog(const WinHttpWatchdog&) = delete;
    WinHttpWatchdog& operator=(const WinHttpWatchdog&) = delete;

    // call(handle) unless the time is up. ERROR_SUCCESS when call succeeded, or why not:
    // its last error, or ERROR_WINHTTP_TIMEOUT when the time was up before or during it.
    template <typename Call> DWORD Run(UniqueInternet& handle, Call call)
    {
        const HINTERNET raw = Enter(handle);
        if (!raw) return ERROR_WINHTTP_TIMEOUT;
        const bool ok = call(raw);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        return Leave() ? error : ERROR_WINHTTP_TIMEOUT;
    }

    bool Expired() const;

private:
    HINTERNET Enter(UniqueInternet& handle);
    bool Leave();
    static void CALLBACK Fire(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER);

    mutable std::mutex lock;
    UniqueInternet* inCall = nullptr;  // the handle of the call in progress
    bool expired = false;
    bool cutOff = false;  // the call in progress had its handle closed
    UniqueThreadpoolTimer timer;  // last: stopped before the members above go
};

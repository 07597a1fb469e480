#pragma once
// The Windows handles that the plug-in, the launcher, the tools and the tests own.
#include "UniqueHandle.h"

#include <windows.h>

// Threads, processes, events, pipes, jobs: nullptr when there is none.
using UniqueKernelHandle = UniqueHandle<HANDLE, CloseHandle>;
// Files and snapshots, whose calls fail with INVALID_HANDLE_VALUE.
using UniqueFileHandle = UniqueHandle<HANDLE, CloseHandle, -1>;
using UniqueRegKey = UniqueHandle<HKEY, RegCloseKey>;
// A reference on a library (LoadLibrary, GetModuleHandleEx).
using UniqueModule = UniqueHandle<HMODULE, FreeLibrary>;

// A thread-pool timer. Its callback may be running when the owner lets go: the timer is
// stopped and that callback waited for before the timer is closed, so no callback runs
// after its owner (or the module it lives in) is gone.
inline void StopAndCloseTimer(PTP_TIMER timer)
{
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
}
using UniqueThreadpoolTimer = UniqueHandle<PTP_TIMER, StopAndCloseTimer>;

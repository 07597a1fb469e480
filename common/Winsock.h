#pragma once
// Winsock's start and clean-up, and sockets.
#include "UniqueHandle.h"

#include <winsock2.h>

using UniqueSocket = UniqueHandle<SOCKET, closesocket, INVALID_SOCKET>;

// Wine counts WSAStartup and WSACleanup without a lock, and the clean-up that brings the
// count to 0 closes every socket of the process: two threads that start and clean up at
// the same moment can lose a count, and one exchange's clean-up then closes another's
// socket under it. This module's starts and clean-ups therefore take turns, under a slim
// lock that holds no memory or handle of its own, so a module that is unloaded and
// loaded again leaves nothing behind.
inline SRWLOCK winsockCountLock = SRWLOCK_INIT;

class WinsockCountTurn {
public:
    WinsockCountTurn() noexcept { AcquireSRWLockExclusive(&winsockCountLock); }
    ~WinsockCountTurn() { ReleaseSRWLockExclusive(&winsockCountLock); }
    WinsockCountTurn(const WinsockCountTurn&) = delete;
    WinsockCountTurn& operator=(const WinsockCountTurn&) = delete;
};

inline int WinsockRelease() noexcept
{
    const WinsockCountTurn turn;
    return WSACleanup();
}

// One WSACleanup for one WSAStartup that succeeded.
using WinsockCleanup = UniqueCall<WinsockRelease>;

// Starts Winsock at version (MAKEWORD(major, minor)); the result cleans up once at its
// end. It is empty when the start failed: a failed start holds no reference, so a
// clean-up for it would take away the reference of someone else in the process.
inline WinsockCleanup StartWinsock(WORD version)
{
    const WinsockCountTurn turn;
    WSADATA data;
    return WinsockCleanup(WSAStartup(version, &data) == 0);
}

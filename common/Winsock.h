#pragma once
// Winsock's start and clean-up, and sockets.
#include "UniqueHandle.h"

#include <winsock2.h>

#include <mutex>

using UniqueSocket = UniqueHandle<SOCKET, closesocket, INVALID_SOCKET>;

// Wine counts WSAStartup and WSACleanup without a lock, and the clean-up that brings the
// count to 0 closes every socket of the process: two threads that start and clean up at
// the same moment can lose a count, and one exchange's clean-up then closes another's
// socket under it. This module's starts and clean-ups therefore take turns.
inline std::mutex winsockCountLock;

inline int WinsockRelease() noexcept
{
    const std::lock_guard guard(winsockCountLock);
    return WSACleanup();
}

// One WSACleanup for one WSAStartup that succeeded.
using WinsockCleanup = UniqueCall<WinsockRelease>;

// Starts Winsock at version (MAKEWORD(major, minor)); the result cleans up once at its
// end. It is empty when the start failed: a failed start holds no reference, so a
// clean-up for it would take away the reference of someone else in the process.
inline WinsockCleanup StartWinsock(WORD version)
{
    const std::lock_guard guard(winsockCountLock);
    WSADATA data;
    return WinsockCleanup(WSAStartup(version, &data) == 0);
}

#pragma once
// Winsock's start and clean-up, and sockets.
#include "UniqueHandle.h"

#include <winsock2.h>

using UniqueSocket = UniqueHandle<SOCKET, closesocket, INVALID_SOCKET>;

// One WSACleanup for one WSAStartup that succeeded.
using WinsockCleanup = UniqueCall<WSACleanup>;

// Starts Winsock at version (MAKEWORD(major, minor)); the result cleans up once at its
// end. It is empty when the start failed: a failed start holds no reference, so a
// clean-up for it would take away the reference of someone else in the process.
inline WinsockCleanup StartWinsock(WORD version)
{
    WSADATA data;
    return WinsockCleanup(WSAStartup(version, &data) == 0);
}

#pragma once
#include <cstdint>

// Wakes one thread blocked in accept() on 127.0.0.1:port with a connection that closes
// at once. Closing the listening socket instead does not reliably wake a blocked accept
// under Wine, and a handle value closed under a thread may be reused by another socket.
void WakeBlockedAccept(std::uint16_t port);

/*
 * Makes and drops one loopback TCP connection; failure goes unreported, so without a socket no
 * wake-up happens and the caller isn't told.
 */
#include "WakeAccept.h"

#include <winsock2.h>

void WakeBlockedAccept(std::uint16_t port)
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    closesocket(s);
}

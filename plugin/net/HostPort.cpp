/*
 * Cuts a host text at its last colon if only a valid port follows, else hands it back whole.
 */
#include "HostPort.h"

HostPort SplitHostPort(const std::string& hostText, std::uint16_t defaultPort)
{
    const auto colon = hostText.rfind(':');
    if (colon == std::string::npos || colon + 1 == hostText.size()) return {hostText, defaultPort};
    unsigned long port = 0;
    for (auto i = colon + 1; i < hostText.size(); ++i) {
        const char c = hostText[i];
        if (c < '0' || c > '9') return {hostText, defaultPort};
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so a long run can't overflow port.
        if (port > 65535) return {hostText, defaultPort};
    }
    if (port == 0) return {hostText, defaultPort};
    return {hostText.substr(0, colon), static_cast<std::uint16_t>(port)};
}

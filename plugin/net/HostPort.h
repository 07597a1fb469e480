#pragma once
#include <cstdint>
#include <string>

// Where a host text points: the name to resolve and the TCP port to connect to.
struct HostPort {
    std::string name;
    std::uint16_t port = 80;
};

// A host text ending in ':' and a decimal port 1-65535 names that port and is resolved
// without it; any other text is resolved whole, on the scheme's port (80, or 443 for TLS).
HostPort SplitHostPort(const std::string& hostText, std::uint16_t defaultPort = 80);

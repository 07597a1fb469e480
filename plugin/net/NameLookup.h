#pragma once
#include <winsock2.h>

#include <string>

enum class LookupResult { Found, Failed, TimedOut };

// Finds the first IPv4 address of name (gethostbyname) on a helper thread and waits for
// it at most milliseconds, so that a resolver that hangs holds the helper and not the
// exchange. A helper that is still looking when the wait ends finishes on its own: it
// owns what it uses and holds its own reference on this module.
LookupResult LookUpAddress(const std::string& name, unsigned milliseconds, in_addr& address);

// The same with another resolver (tests): it fills address and tells whether it found one.
using Resolver = bool (*)(const std::string& name, in_addr& address) noexcept;
LookupResult LookUpAddress(const std::string& name, unsigned milliseconds, in_addr& address, Resolver resolver);

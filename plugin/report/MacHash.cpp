// Adapter records in the layout of Windows' own headers, with 64-bit lease times:
// 648 bytes in 32-bit code (MinGW's msvcrt default time_t would make them 640).
// Nothing else in this file depends on time_t.
#define __MINGW_USE_VC2005_COMPAT 1

#include "MacHash.h"

#include "Md5.h"

#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kAdapterRoom = 16;

#if defined(__i386__)
static_assert(sizeof(IP_ADAPTER_INFO) == 648, "32-bit adapter record");
static_assert(kAdapterRoom * sizeof(IP_ADAPTER_INFO) == 10368, "32-bit adapter list");
#endif

}  // namespace

std::string MacAddressText(const MacAddress& address)
{
    char text[18] = {};
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    return text;
}

std::string MacHashOf(const MacAddress& address)
{
    return Md5Hex(Md5(MacAddressText(address)));
}

MacAddress FirstAdapterAddress()
{
    // Cleared first: Windows leaves the list unwritten when it has no adapter to list or
    // the list needs more room, and the head record is read either way.
    IP_ADAPTER_INFO adapters[kAdapterRoom] = {};
    ULONG size = sizeof adapters;
    GetAdaptersInfo(adapters, &size);

    // The first six bytes of the 8-byte field, whatever the recorded length says.
    static_assert(sizeof adapters[0].Address >= std::tuple_size_v<MacAddress>);
    MacAddress address{};
    std::memcpy(address.data(), adapters[0].Address, address.size());
    return address;
}

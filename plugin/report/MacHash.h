#pragma once
#include <array>
#include <cstdint>
#include <string>

// The first six bytes of a network adapter's hardware address, in stored order.
using MacAddress = std::array<std::uint8_t, 6>;

// "00:1a:2b:3c:4d:5e": two lower-case hexadecimal digits per byte, colon-separated.
std::string MacAddressText(const MacAddress& address);

// The machine hash: MD5 of the address text, 32 lower-case hexadecimal digits.
std::string MacHashOf(const MacAddress& address);

// The address of the first adapter that Windows lists; all zero when it lists none.
MacAddress FirstAdapterAddress();

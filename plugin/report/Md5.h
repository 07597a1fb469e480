#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// MD5 message digest (RFC 1321). Only ever used to stand for a machine, never for security.
using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest Md5(std::string_view bytes);

// The digest as 32 lower-case hexadecimal digits.
std::string Md5Hex(const Md5Digest& digest);

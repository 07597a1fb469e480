#pragma once
// The dashboard's secrets, through libsodium: people's passwords as Argon2id hashes in
// libsodium's own string form (the cost is part of it: a hash made at one cost is
// checked at any), random session ids and tokens, and their SHA-256 digests, which is
// what the database keeps of them (they are 256-bit random: a fast hash is enough).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What Argon2id costs: libsodium's interactive limits (the default: two passes over
// 64 MiB), its moderate ones (three over 256 MiB), or its minimum (for tests only).
enum class PasswordCost { Interactive, Moderate, Minimum };

std::optional<PasswordCost> ParsePasswordCost(std::string_view name);

// Passwords are at least this long, and at most (bytes) the longest kept.
constexpr std::size_t kMinPasswordLength = 10;
constexpr std::size_t kMaxPasswordLength = 1024;

// Throws std::runtime_error when libsodium cannot (out of memory).
std::string HashPassword(std::string_view password, PasswordCost cost);
// Whether password is the one hashed; in time that does not depend on where it differs.
bool PasswordMatches(std::string_view hash, std::string_view password);
// Whether the hash was made at another cost than cost (it is made again at the next sign-in).
bool PasswordNeedsRehash(std::string_view hash, PasswordCost cost);
// Takes as long as checking a password: for a name that has none, so that the time of an
// answer does not tell which names exist.
void SpendPasswordCheck(std::string_view password, PasswordCost cost);

// bytes random bytes, base64url without padding.
std::string RandomToken(std::size_t bytes = 32);
// SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);
// HMAC-SHA256 of text under key, base64url without padding.
std::string HmacBase64(std::string_view key, std::string_view text);
// Equal texts, compared in time that depends on their length alone.
bool SameText(std::string_view a, std::string_view b);
std::string Base64Url(std::string_view bytes);
// Nothing when text is not base64url without padding.
std::optional<std::string> FromBase64Url(std::string_view text);

/*
 * Wraps libsodium's password hashing, random bytes, digests, MAC and base64 in std::string terms.
 * Functions that call libsodium start it first, so callers need no start-up step. Passwords go
 * through HashPassword, and its string carries the salt and cost that PasswordMatches and
 * PasswordNeedsRehash read back. Raw bytes leave as text: RandomToken and HmacBase64 go through
 * Base64Url, Sha256Hex writes hex digits.
 */
#include "Secrets.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace {

// Safe to call from any thread, as often as wanted.
void StartSodium()
{
    // sodium_init gives 1 when the library was already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

struct Limits {
    unsigned long long ops;
    std::size_t memory;
};

Limits LimitsOf(PasswordCost cost)
{
    switch (cost) {
    case PasswordCost::Moderate: return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
    case PasswordCost::Minimum: return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    case PasswordCost::Interactive: break;
    }
    // Interactive leaves the switch to end here, as would a value outside the enum.
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

}  // namespace

std::optional<PasswordCost> ParsePasswordCost(std::string_view name)
{
    if (name == "interactive") return PasswordCost::Interactive;
    if (name == "moderate") return PasswordCost::Moderate;
    if (name == "minimum") return PasswordCost::Minimum;
    return std::nullopt;
}

std::string HashPassword(std::string_view password, PasswordCost cost)
{
    StartSodium();
    const Limits limits = LimitsOf(cost);
    // STRBYTES counts the terminating zero, so the array can be returned as a C string.
    char hash[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), limits.ops, limits.memory,
                              crypto_pwhash_ALG_ARGON2ID13)
        != 0) {
        throw std::runtime_error("not enough memory to hash a password");
    }
    return hash;
}

bool PasswordMatches(std::string_view hash, std::string_view password)
{
    StartSodium();
    // libsodium wants a zero-terminated hash, which a string_view does not promise; hence the
    // copy.
    const std::string text(hash);
    return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

bool PasswordNeedsRehash(std::string_view hash, PasswordCost cost)
{
    StartSodium();
    const Limits limits = LimitsOf(cost);
    const std::string text(hash);
    // The result is 1 for other limits and -1 for text that is no valid hash; both count as
    // needing a new one.
    return crypto_pwhash_str_needs_rehash(text.c_str(), limits.ops, limits.memory) != 0;
}

void SpendPasswordCheck(std::string_view password, PasswordCost cost)
{
    (void)HashPassword(password, cost);
}

std::string RandomToken(std::size_t bytes)
{
    StartSodium();
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    std::string token = Base64Url(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    // The raw bytes are wiped before the vector frees them; a plain memset here could be optimised
    // away.
    sodium_memzero(random.data(), random.size());
    return token;
}

std::string Sha256Hex(std::string_view text)
{
    StartSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string HmacBase64(std::string_view key, std::string_view text)
{
    StartSodium();
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    // The init, update and final form takes a key of any length; the one-call form wants exactly
    // 32 bytes.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return Base64Url(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

bool SameText(std::string_view a, std::string_view b)
{
    StartSodium();
    // sodium_memcmp needs equal lengths, so sizes are compared first. Two empty texts are equal
    // without passing it pointers that may be null.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string Base64Url(std::string_view bytes)
{
    StartSodium();
    // The length includes a terminating zero: 32 bytes need 43 characters, so size is 44 and the
    // text is cut to 43 below.
    const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string text(size, '\0');
    sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(size - 1);  // its terminating zero
    return text;
}

std::optional<std::string> FromBase64Url(std::string_view text)
{
    StartSodium();
    // Four characters carry three bytes. 43 characters give room for 43 * 3 / 4 + 1 = 33 bytes,
    // and 32 are used.
    std::string bytes(text.size() * 3 / 4 + 1, '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a character outside the alphabet and may still
    // report success, so end must also be the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &size, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING)
            != 0
        || end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

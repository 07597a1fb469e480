/*
 * Decides whether a request's Authorization header carries the dashboard's token, and loads that
 * token. Allows admits everyone when the token is empty; otherwise ReadAuthorization reduces the
 * header to a kind and a secret, and SameSecret compares the secret with the token. A Bearer token
 * and a Basic password thus meet the same test. The token's length and characters are checked in
 * LoadToken alone, not by DashboardAccess.
 */
#include "Access.h"

#include "storage/DatabaseHandles.h"

#include <boost/beast/core/detail/base64.hpp>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace {

constexpr std::size_t kMinTokenLength = 16;

bool StartsWithScheme(std::string_view header, std::string_view scheme)
{
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // Only the header's side is lowered, so scheme has to be passed in lower case.
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected)
{
    // A difference in length is noted at the start, since the loop covers only expected's bytes:
    // abcd given for abc matches in all three and is still refused. The loop does not stop at the
    // first difference.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : 0;
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    return difference == 0;
}

Presented ReadAuthorization(std::string_view authorization)
{
    if (authorization.empty()) return {};
    if (StartsWithScheme(authorization, "bearer")) {
        // 7 is the length of bearer and its space; for basic below it is 6.
        return {Presented::Kind::Bearer, std::string(Trimmed(authorization.substr(7)))};
    }
    if (StartsWithScheme(authorization, "basic")) {
        const std::string_view encoded = Trimmed(authorization.substr(6));
        if (encoded.size() > 4096) return {Presented::Kind::Unreadable, {}};
        std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
        const auto [written, read] =
            boost::beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
        // Only padding may follow what was decoded.
        if (encoded.size() - read > 2 || encoded.substr(read).find_first_not_of('=') != std::string_view::npos) {
            return {Presented::Kind::Unreadable, {}};
        }
        // The buffer was sized before decoding, so it is cut to the bytes really written.
        decoded.resize(written);
        // user:password - the user name is anyone's choice.
        const auto colon = decoded.find(':');
        if (colon == std::string::npos) return {Presented::Kind::Unreadable, {}};
        // Split at the first colon, so a password may contain more of them: user:a:b gives a:b.
        return {Presented::Kind::Basic, decoded.substr(colon + 1)};
    }
    return {Presented::Kind::Unreadable, {}};
}

bool DashboardAccess::Allows(std::string_view authorization) const
{
    if (token_.empty()) return true;
    const Presented presented = ReadAuthorization(authorization);
    return (presented.kind == Presented::Kind::Bearer || presented.kind == Presented::Kind::Basic)
        && SameSecret(presented.secret, token_);
}

std::string LoadToken(const std::string& given, const std::string& file)
{
    std::string token = given;
    if (!file.empty()) {
        const auto unreadable = [&file] {
            return std::runtime_error("cannot read the dashboard's token file " + file + ": "
                                      + std::generic_category().message(errno));
        };
        const UniqueFile in(std::fopen(file.c_str(), "rbe"));
        if (!in) throw unreadable();
        // A file takes precedence: whatever was given directly is dropped when both are set.
        token.clear();
        char chunk[256];
        while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get())) token.append(chunk, got);
        if (std::ferror(in.get())) throw unreadable();
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    }
    // Only when neither source is named does an empty token pass. A named file that turns out
    // empty goes on to the length check and throws, so it does not open the dashboard to everyone.
    if (given.empty() && file.empty()) return token;
    for (const char c : token) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be refused as if they were control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            throw std::runtime_error("the dashboard's token must be one word of visible characters");
        }
    }
    if (token.size() < kMinTokenLength) {
        throw std::runtime_error("the dashboard's token must be at least " + std::to_string(kMinTokenLength)
                                 + " characters long (openssl rand -hex 32 makes a good one)");
    }
    return token;
}

#include "DatabaseLocation.h"

bool IsPostgresUrl(std::string_view location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string RedactedUrl(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    std::string out(url.substr(0, authorityStart));
    // user:password@host - the last '@' ends the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        const auto colon = user.find(':');
        out += colon == std::string_view::npos ? std::string(user) : std::string(user.substr(0, colon)) + ":***";
        out += authority.substr(at);
    } else {
        out += authority;
    }
    if (authorityEnd == std::string_view::npos) return out;
    // A password may also come as a query parameter.
    std::string rest(url.substr(authorityEnd));
    for (std::size_t at = 0; (at = rest.find("password=", at)) != std::string::npos;) {
        if (at > 0 && rest[at - 1] != '?' && rest[at - 1] != '&') {
            ++at;
            continue;
        }
        const auto valueStart = at + 9;
        const auto valueEnd = rest.find('&', valueStart);
        rest.replace(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart, "***");
        at = valueStart;
    }
    return out + rest;
}

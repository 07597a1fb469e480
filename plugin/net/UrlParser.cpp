#include "UrlParser.h"

#include <string_view>
#include <utility>

namespace {

// Offset where the host begins, or npos when the URL names none. A URL that begins
// with "://" has its host start at 0, so the "://" itself is not skipped then.
std::string::size_type HostStart(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::string::npos;
    return scheme > 0 ? scheme + 3 : scheme;
}

}  // namespace

UrlParser::UrlParser(std::string url) : url(std::move(url))
{}

std::string UrlParser::GetHost() const
{
    const auto start = HostStart(url);
    // substr throws std::out_of_range for npos: a URL without "://" has no host.
    return url.substr(start, url.find('/', start) - start);
}

std::string UrlParser::GetPath() const
{
    const auto start = HostStart(url);
    if (start == std::string::npos) return {};
    const auto slash = url.find('/', start);
    return slash == std::string::npos ? std::string{} : url.substr(slash + 1);
}

bool UrlParser::IsHttps() const
{
    static constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    // By hand, not with tolower: the process locale changes with the first report.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

#include "DatabaseLocation.h"

#include <filesystem>
#include <vector>

namespace {

constexpr std::string_view kScheme = "://";
constexpr std::string_view kMask = "***";

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the password of the user information lies: from after the user's ':' to the last
// '@' of the URL, so that all of a password is covered whatever it holds.
struct Span {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
};

Span UserPassword(std::string_view url)
{
    const auto scheme = url.find(kScheme);
    if (scheme == std::string_view::npos) return {};
    const auto start = scheme + kScheme.size();
    const auto at = url.rfind('@');
    const auto colon = url.find(':', start);
    if (at == std::string_view::npos || at < start || colon > at) return {};
    return {colon + 1, at};
}

// The values of password= parameters of the query: each from after '=' to the next '&'.
std::vector<Span> QueryPasswords(std::string_view url, std::size_t from)
{
    constexpr std::string_view key = "password=";
    std::vector<Span> spans;
    for (std::size_t at = from; (at = url.find(key, at)) != std::string_view::npos; at += key.size()) {
        if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
        const auto begin = at + key.size();
        spans.push_back({begin, std::min(url.find('&', begin), url.size())});
    }
    return spans;
}

}  // namespace

bool IsPostgresUrl(std::string_view location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::optional<std::string> UrlMistake(std::string_view url)
{
    const auto scheme = url.find(kScheme);
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + kScheme.size());
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    if (rest.find('/') < at || rest.find('@', at + 1) != std::string_view::npos) {
        return "holds a URL with an '@' or '/' as it is in its user name or password (the rest would be taken for "
               "the host): percent-encode them, '@' as %40 and '/' as %2F, as in "
               "postgresql://tally:pa%40ss%2Fword@db.example/reports for the password pa@ss/word";
    }
    const std::string_view user = rest.substr(0, at);
    for (std::size_t i = 0; i < user.size(); ++i) {
        if (user[i] != '%') continue;
        if (i + 2 >= user.size() || !IsHexDigit(user[i + 1]) || !IsHexDigit(user[i + 2])
            || user.substr(i + 1, 2) == "00") {
            return "holds a URL with a '%' in its user name or password that begins no percent-encoding: write '%' "
                   "as %25";
        }
    }
    return std::nullopt;
}

std::string RedactedUrl(std::string_view url)
{
    if (url.find(kScheme) == std::string_view::npos) return std::string(url);
    std::string out;
    std::size_t copied = 0;
    std::vector<Span> spans;
    const Span user = UserPassword(url);
    if (user.begin != std::string_view::npos) spans.push_back(user);
    const auto queried = QueryPasswords(url, user.end == std::string_view::npos ? 0 : user.end);
    spans.insert(spans.end(), queried.begin(), queried.end());
    for (const Span& span : spans) {
        out += url.substr(copied, span.begin - copied);
        out += kMask;
        copied = span.end;
    }
    return out + std::string(url.substr(copied));
}

std::string WithoutPasswords(std::string message, std::string_view url)
{
    std::vector<Span> spans = QueryPasswords(url, 0);
    if (const Span user = UserPassword(url); user.begin != std::string_view::npos) spans.push_back(user);
    for (const Span& span : spans) {
        const std::string_view written = url.substr(span.begin, span.end - span.begin);
        for (const std::string& password : {std::string(written), PercentDecoded(written)}) {
            if (password.empty()) continue;
            for (std::size_t at = 0; (at = message.find(password, at)) != std::string::npos; at += kMask.size()) {
                message.replace(at, password.size(), kMask);
            }
        }
    }
    return message;
}

std::optional<std::string> MissingFolderOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder.string();
}

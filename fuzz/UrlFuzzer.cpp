// The way from a server URL to the request bytes: UrlParser's host and path, the port
// split of the host text, and the request pieces, each against a plain model of its rules.
// Input: the URL up to the first NUL byte; the bytes after it are the body.
#include "FuzzCheck.h"
#include "HostPort.h"
#include "HttpRequest.h"
#include "UrlParser.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

struct UrlParts {
    std::string host;
    std::string path;
};

// The host starts after the first "://", or at 0 when the URL begins with it; the path
// is what follows the first slash from there. No "://" at all: there is no host.
std::optional<UrlParts> ModelUrl(const std::string& url)
{
    std::size_t start = url.size() + 1;
    for (std::size_t i = 0; i + 3 <= url.size(); ++i) {
        if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') {
            start = i == 0 ? 0 : i + 3;
            break;
        }
    }
    if (start > url.size()) return std::nullopt;
    UrlParts parts;
    std::size_t i = start;
    while (i < url.size() && url[i] != '/') parts.host += url[i++];
    if (i < url.size()) parts.path = url.substr(i + 1);
    return parts;
}

// A trailing ":digits" whose value is 1-65535 (leading zeros allowed) names the port.
HostPort ModelHostPort(const std::string& text)
{
    std::size_t colon = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') colon = i;
    }
    if (colon == text.size() || colon + 1 == text.size()) return {text, 80};
    std::string digits = text.substr(colon + 1);
    for (const char c : digits) {
        if (c < '0' || c > '9') return {text, 80};
    }
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty() || digits.size() > 5) return {text, 80};
    const unsigned long value = std::stoul(digits);
    if (value < 1 || value > 65535) return {text, 80};
    return {text.substr(0, colon), static_cast<std::uint16_t>(value)};
}

std::string Decimal(std::size_t n)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
        n /= 10;
    } while (n != 0);
    return digits;
}

std::string ModelRequest(const std::string& host, const std::string& path, const std::string& body)
{
    const std::string target = (!path.empty() && path[0] == '/') ? path : "/" + path;
    return "POST " + target + " HTTP/1.0\r\n" + "Accept: */*\r\n" + "User-Agent: Mozilla/4.0\r\n" + "Content-Length: "
        + Decimal(body.size()) + "\r\n" + "Accept-Language: en-us\r\n" + "Host: " + host + "\r\n\r\n" + body + "\r\n";
}

void CheckHostPort(const std::string& text)
{
    const HostPort got = SplitHostPort(text);
    const HostPort want = ModelHostPort(text);
    FUZZ_CHECK(got.name == want.name && got.port == want.port, "SplitHostPort differs from the model",
               "text [" + fuzz::Printable(text) + "] gave [" + fuzz::Printable(got.name)
                   + "]:" + std::to_string(got.port) + ", want [" + fuzz::Printable(want.name)
                   + "]:" + std::to_string(want.port));
}

void CheckUrl(const std::string& url, const std::string& body)
{
    const std::optional<UrlParts> want = ModelUrl(url);
    const UrlParser parser(url);
    std::string host;
    bool threw = false;
    try {
        host = parser.GetHost();
    } catch (const std::out_of_range&) {
        threw = true;
    }
    // Any other exception escapes and ends the run as a crash.
    FUZZ_CHECK(threw == !want, "GetHost throws out_of_range other than exactly without \"://\"",
               "url [" + fuzz::Printable(url) + "]");
    const std::string path = parser.GetPath();
    if (!want) {
        FUZZ_CHECK(path.empty(), "GetPath of a URL without host is not empty", fuzz::Printable(url));
        return;
    }
    FUZZ_CHECK(host == want->host && path == want->path, "UrlParser differs from the model",
               "url [" + fuzz::Printable(url) + "] gave [" + fuzz::Printable(host) + "] [" + fuzz::Printable(path)
                   + "], want [" + fuzz::Printable(want->host) + "] [" + fuzz::Printable(want->path) + "]");
    FUZZ_CHECK(parser.GetHost() == host && parser.GetPath() == path, "a second call gives another result",
               fuzz::Printable(url));

    CheckHostPort(host);

    std::string request;
    for (const std::string& piece : HttpRequestPieces(host, path, body)) request += piece;
    const std::string expected = ModelRequest(host, path, body);
    FUZZ_CHECK(request == expected, "request bytes differ from the model",
               "got  [" + fuzz::Printable(request) + "]\n  want [" + fuzz::Printable(expected) + "]");
}

// The model itself must follow the documented examples.
void CheckModel()
{
    struct Case {
        const char* url;
        const char* host;  // null: no host
        const char* path;
    };
    const Case cases[] = {
        {"http://server/stats/send?x=1", "server", "stats/send?x=1"},
        {"http://server", "server", ""},
        {"http://server//stats", "server", "/stats"},
        {"http://server:8080/stats", "server:8080", "stats"},
        {"://server/stats", ":", "/server/stats"},
        {"a://b://c/d", "b:", "/c/d"},
        {"server/stats", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::optional<UrlParts> got = ModelUrl(c.url);
        const bool right = c.host ? got && got->host == c.host && got->path == c.path : !got;
        FUZZ_CHECK(right, "URL model disagrees with a known case", c.url);
    }
    const HostPort port = ModelHostPort("h:1:0065535");
    FUZZ_CHECK(port.name == "h:1" && port.port == 65535, "port model disagrees with a known case", "h:1:0065535");
    FUZZ_CHECK(ModelHostPort("h:65536").port == 80 && ModelHostPort("h:000").port == 80
                   && ModelHostPort("h:1 ").port == 80,
               "port model accepts an invalid port", "h:65536 / h:000 / h:1 ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CheckModel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string url = input.substr(0, nul);
    const std::string body = nul == std::string::npos ? std::string{} : input.substr(nul + 1);
    CheckUrl(url, body);
    // The port split on any text, slashes and all.
    CheckHostPort(input);
    return 0;
}

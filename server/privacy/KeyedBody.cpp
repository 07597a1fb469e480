#include "KeyedBody.h"

#include "ReportBodyReader.h"

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The closing quote of the string whose opening quote is at `at` (the body is good).
std::size_t StringEnd(std::string_view body, std::size_t at)
{
    for (++at; at < body.size() && body[at] != '"'; ++at) {
        if (body[at] == '\\') ++at;
    }
    return at;
}

std::size_t NextQuote(std::string_view body, std::size_t at)
{
    const std::size_t found = body.find('"', at);
    return found == std::string_view::npos ? body.size() : found;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> HashValueSpan(std::string_view body)
{
    // The reader says which member is the hash (escapes in its key undone); the members
    // stand in the body in that order, each a quoted key and a quoted value.
    std::size_t index = 0;
    std::optional<std::size_t> hashIndex;
    const auto verdict = report_body::ReadMembers(body, [&](const report_body::Text& key, const report_body::Text&) {
        if (key == std::string_view("hash")) hashIndex = index;
        ++index;
    });
    if (!verdict.ok() || !hashIndex) return std::nullopt;
    std::size_t at = 0;
    for (std::size_t member = 0;; ++member) {
        const std::size_t keyEnd = StringEnd(body, NextQuote(body, at));
        const std::size_t valueBegin = NextQuote(body, keyEnd + 1);
        const std::size_t valueEnd = StringEnd(body, valueBegin);
        if (valueEnd >= body.size()) return std::nullopt;
        if (member == *hashIndex) return std::pair(valueBegin + 1, valueEnd);
        at = valueEnd + 1;
    }
}

std::string WithKeyedHash(std::string_view body, std::string_view keyedId)
{
    const auto span = HashValueSpan(body);
    if (!span) return std::string(body);
    std::string out;
    out.reserve(body.size() + keyedId.size());
    out.append(body.substr(0, span->first)).append(keyedId).append(body.substr(span->second));
    return out;
}

std::string WithKeyedHexRuns(std::string_view body, const MachineKey& key)
{
    std::string out;
    out.reserve(body.size());
    for (std::size_t at = 0; at < body.size();) {
        std::size_t end = at;
        while (end < body.size() && IsHexDigit(body[end])) ++end;
        if (end - at == 32) {
            out += key.KeyedId(body.substr(at, 32));
        } else {
            out.append(body.substr(at, end - at));
        }
        if (end < body.size()) out += body[end];
        at = end + 1;
    }
    return out;
}

void KeyReport(Report& report, const MachineKey& key)
{
    // An empty hash names no machine (the roll-ups count it as none): nothing to key.
    if (!report.machineHash || report.machineHash->empty()) return;
    report.machineHash = key.KeyedId(*report.machineHash);
    report.rawBody = WithKeyedHash(report.rawBody, *report.machineHash);
}

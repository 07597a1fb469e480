#include "Database.h"

#include "PostgresDatabase.h"
#include "SqliteDatabase.h"

#include <array>
#include <optional>

namespace {

template <class T> ColumnValue Optional(const std::optional<T>& value)
{
    if (!value) return std::monostate{};
    if constexpr (std::is_same_v<T, std::string>) {
        return std::string_view(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return *value;
    } else {
        return static_cast<std::int64_t>(*value);
    }
}

// raw_body follows these in every insert.
constexpr std::array<ReportColumn, 20> kColumns = {{
    {"received_at", [](const Report& r) -> ColumnValue { return r.receivedAtMs; }},
    {"machine_hash", [](const Report& r) { return Optional(r.machineHash); }},
    {"chapter", [](const Report& r) { return Optional(r.chapter); }},
    {"language", [](const Report& r) { return Optional(r.language); }},
    {"game_version", [](const Report& r) { return Optional(r.gameVersion); }},
    {"message", [](const Report& r) { return Optional(r.message); }},
    {"device", [](const Report& r) { return Optional(r.device); }},
    {"windowed", [](const Report& r) { return Optional(r.windowed); }},
    {"os_name", [](const Report& r) { return Optional(r.os.name); }},
    {"os_edition", [](const Report& r) { return Optional(r.os.edition); }},
    {"os_build", [](const Report& r) { return Optional(r.os.build); }},
    {"os_bits", [](const Report& r) { return Optional(r.os.bits); }},
    {"os_description", [](const Report& r) { return Optional(r.osDescription); }},
    {"processor", [](const Report& r) { return Optional(r.processor); }},
    {"memory_bytes", [](const Report& r) { return Optional(r.memoryBytes); }},
    {"screen_width", [](const Report& r) { return Optional(r.screenWidth); }},
    {"screen_height", [](const Report& r) { return Optional(r.screenHeight); }},
    {"locale", [](const Report& r) { return Optional(r.locale); }},
    {"code_page", [](const Report& r) { return Optional(r.codePage); }},
    {"code_page_unknown", [](const Report& r) -> ColumnValue { return r.codePageUnknown; }},
}};

}  // namespace

std::span<const ReportColumn> ReportColumns()
{
    return kColumns;
}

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

std::unique_ptr<Database> OpenDatabase(const std::string& location)
{
    if (IsPostgresUrl(location)) return std::make_unique<PostgresDatabase>(location);
    return std::make_unique<SqliteDatabase>(location);
}

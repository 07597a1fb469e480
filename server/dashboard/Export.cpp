#include "Export.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace {

enum class Kind { Text, Number, Flag, Time };

struct Column {
    const char* name;
    Kind kind;
};

constexpr std::array<Column, 21> kColumns = {{
    {"id", Kind::Number},           {"received_at", Kind::Time},    {"machine_hash", Kind::Text},
    {"chapter", Kind::Text},        {"language", Kind::Text},       {"game_version", Kind::Text},
    {"message", Kind::Text},        {"device", Kind::Text},         {"windowed", Kind::Flag},
    {"os_name", Kind::Text},        {"os_edition", Kind::Text},     {"os_build", Kind::Number},
    {"os_bits", Kind::Number},      {"os_description", Kind::Text}, {"processor", Kind::Text},
    {"memory_bytes", Kind::Number}, {"screen_width", Kind::Number}, {"screen_height", Kind::Number},
    {"locale", Kind::Text},         {"code_page", Kind::Number},    {"code_page_unknown", Kind::Flag},
}};

class Output {
public:
    explicit Output(std::FILE* out) : out_(out) {}
    void Write(std::string_view text)
    {
        if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
            throw std::runtime_error("cannot write the export");
        }
    }

private:
    std::FILE* out_;
};

std::string CsvLine(const SqlRow& row)
{
    std::string line;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) line += ',';
        const SqlValue& value = row[i];
        if (std::holds_alternative<std::monostate>(value)) continue;
        switch (kColumns[i].kind) {
        case Kind::Text: line += CsvField(AsText(value).value_or("")); break;
        case Kind::Number: line += AsText(value).value_or(""); break;
        case Kind::Flag: line += AsInteger(value) != 0 ? "true" : "false"; break;
        case Kind::Time: line += IsoTime(AsInteger(value)); break;
        }
    }
    return line + "\r\n";
}

std::string JsonLine(const SqlRow& row)
{
    nlohmann::ordered_json object;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        const SqlValue& value = row[i];
        auto& field = object[kColumns[i].name];
        if (std::holds_alternative<std::monostate>(value)) continue;  // stays null
        switch (kColumns[i].kind) {
        case Kind::Text: field = AsText(value).value_or(""); break;
        case Kind::Number: field = AsInteger(value); break;
        case Kind::Flag: field = AsInteger(value) != 0; break;
        case Kind::Time: field = IsoTime(AsInteger(value)); break;
        }
    }
    // Texts were decoded to UTF-8 on the way in; should one not be, it is not lost whole.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string CsvField(std::string_view text)
{
    std::string field;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) field += '\'';
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string IsoTime(std::int64_t ms)
{
    const std::int64_t day = ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
    const std::int64_t inDay = ms - day * kDayMs;
    char text[32];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", DayText(day).c_str(), static_cast<int>(inDay / 3600000),
                  static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60),
                  static_cast<int>(inDay % 1000));
    return text;
}

std::int64_t WriteExport(SqlConnection& db, const DashboardFilter& filter, ExportFormat format, std::FILE* out)
{
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < kColumns.size(); ++i) sql += std::string(i ? ", " : "") + kColumns[i].name;
    sql += " FROM reports WHERE received_at BETWEEN ? AND ?";
    std::vector<SqlValue> params = {filter.FromMs(), filter.ToMs()};
    if (filter.version) {
        sql += " AND game_version = ?";
        params.emplace_back(*filter.version);
    }
    sql += " ORDER BY received_at, id";

    Output output(out);
    if (format == ExportFormat::Csv) {
        // The byte order mark tells spreadsheets that the file is UTF-8.
        std::string head = "\xEF\xBB\xBF";
        for (std::size_t i = 0; i < kColumns.size(); ++i) head += std::string(i ? "," : "") + kColumns[i].name;
        output.Write(head + "\r\n");
    }
    std::int64_t count = 0;
    db.QueryEach(sql, params, [&](const SqlRow& row) {
        output.Write(format == ExportFormat::Csv ? CsvLine(row) : JsonLine(row));
        ++count;
    });
    if (std::fflush(out) != 0) throw std::runtime_error("cannot write the export");
    return count;
}

/*
 * Turns stored report rows into CSV or NDJSON text and writes them to an open file. The two public
 * writers build the SQL and hand it to WriteRows, which formats each row and writes it before
 * taking the next, keeping no list of rows here. One list from Columns drives the SELECT, the CSV
 * head and both formatters, so the value at row[i] belongs to columns[i]. A failed write or flush
 * ends the export with an exception.
 */
#include "Export.h"

#include "storage/ReportColumns.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace {

// The id, then the typed columns.
struct Column {
    // A view, not a copy: the text behind it must outlive the list.
    std::string_view name;
    ColumnKind kind;
};

std::vector<Column> Columns()
{
    std::vector<Column> columns = {{"id", ColumnKind::Number}};
    for (const ReportColumn& column : ReportColumns()) columns.push_back({column.name, column.kind});
    return columns;
}

// Borrows the FILE and neither flushes nor closes it: WriteRows flushes, and closing is left to
// whoever opened it.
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

// The comma is added before the null test, so a null leaves an empty field and later columns keep
// their places: 7, null and a,b give 7,,"a,b".
std::string CsvLine(const std::vector<Column>& columns, const SqlRow& row)
{
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        const SqlValue& value = row[i];
        if (std::holds_alternative<std::monostate>(value)) continue;
        // Only texts pass through CsvField. A number keeps its bare minus sign, so the number -5
        // stays -5, while the text -5 becomes '-5.
        switch (columns[i].kind) {
        case ColumnKind::Text: line += CsvField(AsText(value).value_or("")); break;
        case ColumnKind::Number: line += AsText(value).value_or(""); break;
        case ColumnKind::Flag: line += AsInteger(value) != 0 ? "true" : "false"; break;
        case ColumnKind::Time: line += IsoTime(AsInteger(value)); break;
        }
    }
    return line + "\r\n";
}

std::string JsonLine(const std::vector<Column>& columns, const SqlRow& row)
{
    nlohmann::ordered_json object;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const SqlValue& value = row[i];
        // Indexing creates the key at once, so a null column still appears, and ordered_json keeps
        // the keys in column order.
        auto& field = object[std::string(columns[i].name)];
        if (std::holds_alternative<std::monostate>(value)) continue;  // stays null
        switch (columns[i].kind) {
        case ColumnKind::Text: field = AsText(value).value_or(""); break;
        case ColumnKind::Number: field = AsInteger(value); break;
        case ColumnKind::Flag: field = AsInteger(value) != 0; break;
        case ColumnKind::Time: field = IsoTime(AsInteger(value)); break;
        }
    }
    // Texts were decoded to UTF-8 on the way in; should one not be, it is not lost whole.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string CsvField(std::string_view text)
{
    std::string field;
    // The apostrophe goes in before the quoting test, since a field may need both: =1,2 becomes
    // "'=1,2". Only the first character counts, so 1=2 is left as it is.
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
    // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
    // this gives day -1 and 86399999 ms into it, so 1969-12-31T23:59:59.999Z.
    const std::int64_t day = ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
    const std::int64_t inDay = ms - day * kDayMs;
    char text[32];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", DayText(day).c_str(), static_cast<int>(inDay / 3600000),
                  static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60),
                  static_cast<int>(inDay % 1000));
    return text;
}

namespace {

std::string SelectColumns(const std::vector<Column>& columns)
{
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + std::string(columns[i].name);
    return sql;
}

std::int64_t WriteRows(SqlConnection& db, const std::vector<Column>& columns, const std::string& sql,
                       std::span<const SqlParam> params, ExportFormat format, std::FILE* out)
{
    Output output(out);
    if (format == ExportFormat::Csv) {
        // The byte order mark tells spreadsheets that the file is UTF-8.
        std::string head = "\xEF\xBB\xBF";
        for (std::size_t i = 0; i < columns.size(); ++i)
            head += std::string(i ? "," : "") + std::string(columns[i].name);
        output.Write(head + "\r\n");
    }
    std::int64_t count = 0;
    db.Each(sql, params, [&](const SqlRow& row) {
        output.Write(format == ExportFormat::Csv ? CsvLine(columns, row) : JsonLine(columns, row));
        ++count;
    });
    // stdio buffers its output, so a full disk may show only here; without this test a cut file
    // would be reported as a complete export.
    if (std::fflush(out) != 0) throw std::runtime_error("cannot write the export");
    return count;
}

}  // namespace

std::int64_t WriteExport(SqlConnection& db, const DashboardFilter& filter, ExportFormat format, std::FILE* out)
{
    const std::vector<Column> columns = Columns();
    // The parameters below follow the order of the question marks, so the version's condition and
    // its value must both be added last. BETWEEN includes both ends, which fits ToMs being the
    // last millisecond of toDay.
    std::string sql = SelectColumns(columns) + " FROM reports WHERE game = ? AND received_at BETWEEN ? AND ?";
    std::vector<SqlParam> params = {filter.game, filter.FromMs(), filter.ToMs()};
    if (filter.version) {
        sql += " AND game_version = ?";
        params.emplace_back(*filter.version);
    }
    // The id settles the order of reports received in the same millisecond.
    sql += " ORDER BY received_at, id";
    return WriteRows(db, columns, sql, params, format, out);
}

std::int64_t WriteMachineExport(SqlConnection& db, const std::string& machineHash, std::FILE* out)
{
    const std::vector<Column> columns = Columns();
    const std::string sql = SelectColumns(columns) + " FROM reports WHERE machine_hash = ? ORDER BY received_at, id";
    const SqlParam params[] = {machineHash};
    return WriteRows(db, columns, sql, params, ExportFormat::Ndjson, out);
}

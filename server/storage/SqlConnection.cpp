/*
 * Holds what both databases share: choosing the connection for a location, running work in a
 * transaction, shortening SQL for messages and converting values in both directions. InTransaction
 * drives a connection through Exec alone, so the same begin, commit and rollback path serves
 * SQLite and PostgreSQL. The As... readers accept whatever type a query gave and convert it,
 * rather than fail on a type they did not expect.
 */
#include "SqlConnection.h"

#include "DatabaseLocation.h"
#include "PostgresConnection.h"
#include "SqliteConnection.h"

#include <charconv>
#include <cstdlib>

namespace {

constexpr std::size_t kExcerptLength = 60;

}  // namespace

// Each line break or tab becomes one space and runs are not merged, so "a\r\nb\n" gives "a", two
// spaces, "b"; only the end is trimmed.
std::string OneLine(std::string_view text)
{
    std::string line;
    for (const char c : text) line += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string StatementExcerpt(std::string_view sql)
{
    std::string words;
    for (const char c : sql) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (!space) {
            words += c;
        } else if (!words.empty() && words.back() != ' ') {
            // A space is added only after a word, so leading blanks vanish and a run of them
            // counts once.
            words += ' ';
        }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (words.size() <= kExcerptLength) return words;
    // A first word longer than the excerpt stays whole.
    auto cut = words.rfind(' ', kExcerptLength);
    // No space lies within the first 60 characters: with a first word of 70, the cut falls at its
    // end, index 70.
    if (cut == std::string::npos) cut = words.find(' ');
    if (cut == std::string::npos) return words;
    return words.substr(0, cut) + " ...";
}

// Texts and blobs are borrowed from value, which must outlive the parameter's use. NULL matches no
// branch and leaves value_ in its default state, which is NULL too.
SqlParam::SqlParam(const SqlValue& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        value_ = *number;
    } else if (const auto* real = std::get_if<double>(&value)) {
        value_ = *real;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        value_ = std::string_view(*text);
    } else if (const auto* blob = std::get_if<SqlBlob>(&value)) {
        value_ = SqlBytes{blob->bytes};
    }
}

std::unique_ptr<SqlConnection> OpenSqlConnection(const SqlOptions& options)
{
    if (IsPostgresUrl(options.location)) return std::make_unique<PostgresConnection>(options);
    return std::make_unique<SqliteConnection>(options);
}

void InTransaction(SqlConnection& db, SqlTransaction kind, const std::function<void()>& work,
                   std::string_view withBegin)
{
    std::string begin =
        kind == SqlTransaction::Write && db.Dialect() == SqlDialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
    // ReportStore::StoreUnder compares a failed statement's text with "BEGIN; " and its own SQL to
    // recognise a batch already stored, so this separator must stay as it is.
    if (!withBegin.empty()) begin += std::string("; ") + std::string(withBegin);
    // Whatever fails, the transaction ends here: a statement sent with BEGIN (a lock that
    // timed out) leaves it open and aborted, and every later use of the connection would
    // fail with it.
    auto rollBack = [&db] {
        try {
            db.Exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // The connection is gone (the database rolls back on its own), or no
            // transaction was open.
        }
    };
    try {
        db.Exec(begin);
    } catch (const DatabaseError& error) {
        rollBack();
        // Only a lost connection is worth a second BEGIN, since work has not run yet. Once it has,
        // nothing is repeated here: a COMMIT cut off may have taken effect, and the caller must
        // find that out.
        if (error.Failure() != DatabaseFailure::ConnectionLost) throw;
        try {
            db.Exec(begin);
        } catch (const DatabaseError&) {
            rollBack();
            throw;
        }
    }
    try {
        work();
        // COMMIT stands inside the try because it can fail with the transaction still open, as
        // SQLite does when the database is busy.
        db.Exec("COMMIT");
    } catch (...) {
        rollBack();
        throw;
    }
}

// Fractions are cut toward zero (2.9 gives 2), text is read up to its first non-digit ("12ab"
// gives 12), and bytes give 0.
std::int64_t AsInteger(const SqlValue& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
    if (const auto* text = std::get_if<std::string>(&value)) return std::atoll(text->c_str());
    return 0;
}

double AsNumber(const SqlValue& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return std::strtod(text->c_str(), nullptr);
    return 0;
}

std::optional<std::string> AsText(const SqlValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* blob = std::get_if<SqlBlob>(&value)) return blob->bytes;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) {
        char buffer[32];
        // Gives the shortest digits that read back as the same double, at most 24 characters, so
        // the buffer is large enough.
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
        return std::string(buffer, end);
    }
    return std::nullopt;
}

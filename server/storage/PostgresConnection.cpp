#include "PostgresConnection.h"

#include "DatabaseLocation.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

namespace {

// ? becomes $1, $2, ... (the SQL here holds no ? inside quotes).
std::string Numbered(std::string_view sql)
{
    std::string out;
    int next = 0;
    for (const char c : sql) {
        if (c == '?') {
            out += "$" + std::to_string(++next);
        } else {
            out += c;
        }
    }
    return out;
}

// The SQLSTATE in a verbose message of libpq ("FATAL:  28P01: password authentication
// failed ..."): a connection's failure has no result to ask.
std::string SqlStateIn(std::string_view message)
{
    for (const std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
        const auto at = message.find(severity);
        if (at == std::string_view::npos) continue;
        const std::string_view code = message.substr(at + severity.size(), 6);
        bool valid = code.size() == 6 && code[5] == ':';
        for (std::size_t i = 0; valid && i < 5; ++i) {
            valid = (code[i] >= '0' && code[i] <= '9') || (code[i] >= 'A' && code[i] <= 'Z');
        }
        if (valid) return std::string(code.substr(0, 5));
    }
    return {};
}

// A verbose message without the lines that name libpq's source.
std::string WithoutLocation(std::string_view message)
{
    std::string out;
    while (!message.empty()) {
        const auto end = message.find('\n');
        const std::string_view line = message.substr(0, end);
        if (!line.starts_with("LOCATION:")) out += std::string(line) + "\n";
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    }
    return out;
}

SqlRow RowOf(const PGresult* result, int r)
{
    SqlRow row;
    for (int c = 0; c < PQnfields(result); ++c) {
        if (PQgetisnull(result, r, c)) {
            row.emplace_back();
            continue;
        }
        const char* text = PQgetvalue(result, r, c);
        const auto length = static_cast<std::size_t>(PQgetlength(result, r, c));
        switch (PQftype(result, c)) {
        case 16: row.emplace_back(std::int64_t{text[0] == 't' ? 1 : 0}); break;  // boolean
        case 17: {  // bytea, in its text form
            std::size_t size = 0;
            const UniquePgMemory bytes(PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size));
            if (!bytes) throw std::bad_alloc();
            row.emplace_back(SqlBlob{std::string(reinterpret_cast<const char*>(bytes.get()), size)});
            break;
        }
        case 20:  // bigint, smallint, integer
        case 21:
        case 23: {
            std::int64_t number = 0;
            std::from_chars(text, text + length, number);
            row.emplace_back(number);
            break;
        }
        case 700:  // real, double precision, numeric
        case 701:
        case 1700: row.emplace_back(std::strtod(text, nullptr)); break;
        default: row.emplace_back(std::string(text, length));
        }
    }
    return row;
}

// A value in COPY's text form: \N for NULL, backslash escapes in texts, bytes as \\x
// and hex digits (the bytea text form, its backslash escaped).
void AppendCopyValue(std::string& out, const SqlParam& param)
{
    const SqlParam::Value& value = param.Get();
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*number);
    } else if (const auto* real = std::get_if<double>(&value)) {
        char buffer[32];
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
        out.append(buffer, end);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        out += *flag ? 't' : 'f';
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
        for (const char c : *text) {
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
            }
        }
    } else if (const auto* bytes = std::get_if<SqlBytes>(&value)) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\\\x";
        for (const char c : bytes->bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    } else {
        out += "\\N";
    }
}

struct HostPort {
    std::string host;
    std::string port;
};

// The hosts of a URL that names several, each with its port: libpq leaves the time limit of
// a polled connect to its caller, and one host that never answers would take all of it.
// One empty entry for a URL of one host (or one libpq cannot read: it says why itself).
// prefers: the URL's target_session_attrs, when it is prefer-standby.
std::vector<HostPort> HostsOf(const std::string& url, bool& prefersStandby)
{
    prefersStandby = false;
    char* error = nullptr;
    const UniquePgConninfo options(PQconninfoParse(url.c_str(), &error));
    const UniquePgMemory message(reinterpret_cast<unsigned char*>(error));
    if (!options) return {{}};
    std::string hosts;
    std::string ports;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string_view keyword = option->keyword;
        if (option->val == nullptr) continue;
        if (keyword == "host") hosts = option->val;
        if (keyword == "port") ports = option->val;
        if (keyword == "target_session_attrs") prefersStandby = std::string_view(option->val) == "prefer-standby";
        if (keyword == "hostaddr" && *option->val != '\0') return {{}};
    }
    auto split = [](const std::string& list) {
        std::vector<std::string> items;
        std::size_t from = 0;
        for (std::size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
            items.push_back(list.substr(from, comma - from));
        }
        items.push_back(list.substr(from));
        return items;
    };
    const std::vector<std::string> names = split(hosts);
    const std::vector<std::string> numbers = split(ports);
    if (names.size() < 2 || (numbers.size() != 1 && numbers.size() != names.size())) return {{}};
    std::vector<HostPort> list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list.push_back({names[i], numbers.size() == 1 ? numbers[0] : numbers[i]});
        // libpq's default port, where the URL names none.
        if (list.back().port.empty()) list.back().port = "5432";
    }
    return list;
}

}  // namespace

PostgresConnection::PostgresConnection(SqlOptions options) : options_(std::move(options))
{}

std::string PostgresConnection::Name() const
{
    return RedactedUrl(options_.location);
}

PGconn* PostgresConnection::Connection()
{
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
        if (connected_ && !options_.reconnect) {
            throw DatabaseError("PostgreSQL " + Name() + ": the connection broke", DatabaseFailure::ConnectionLost);
        }
        Connect();
    }
    return connection_.get();
}

void PostgresConnection::Connect()
{
    connection_.reset();
    prepared_.clear();
    bool prefersStandby = false;
    const std::vector<HostPort> hosts = HostsOf(options_.location, prefersStandby);
    const std::string prefix = "PostgreSQL " + Name() + ": cannot connect: ";
    std::optional<DatabaseError> kept;
    std::string said = prefix;
    // libpq's prefer-standby over several hosts: a standby among them, else any of them.
    std::vector<const char*> passes = {nullptr};
    if (hosts.size() > 1 && prefersStandby) passes = {"standby", "any"};
    for (std::size_t i = 0; !connection_ && i < passes.size() * hosts.size(); ++i) {
        const HostPort& host = hosts[i % hosts.size()];
        try {
            connection_ = ConnectTo(host.host, host.port, passes[i / hosts.size()]);
        } catch (const DatabaseError& error) {
            if (hosts.size() == 1) throw;
            std::string_view why = error.what();
            if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
            said += (said == prefix ? "" : "; ") + host.host + ":" + host.port + ": " + std::string(why);
            // A refusal that waiting will not mend (a wrong password) is what the log shows.
            if (!kept || (WillPass(*kept) && !WillPass(error))) kept = error;
        }
    }
    if (!connection_) throw DatabaseError(said, kept->Failure(), kept->SqlState());
    connected_ = true;
    // Notices ("relation already exists, skipping") are no news to anyone.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    // A statement that hangs (a lock held elsewhere) ends as a failure its caller can answer.
    std::string settings = "SET statement_timeout = " + std::to_string(options_.statementTimeout.count());
    if (options_.readOnly) settings += "; SET default_transaction_read_only = on";
    Exec(settings);
}

UniquePgConnection PostgresConnection::ConnectTo(const std::string& host, const std::string& port,
                                                 const char* sessionAttributes)
{
    // Defaults first: what the URL says wins over them; a host of its list, named, over the URL.
    // A host that drops off the network without closing the connection is found out by
    // TCP: keepalives while a statement waits for its answer (10 s idle, then 3 probes 5 s
    // apart), and a send that stays unacknowledged for 25 s.
    std::vector<const char*> keywords = {"application_name", "keepalives",       "keepalives_idle", "keepalives_interval",
                                         "keepalives_count", "tcp_user_timeout", "dbname"};
    std::vector<const char*> values = {options_.purpose.c_str(), "1", "10", "5", "3", "25000", options_.location.c_str()};
    if (!host.empty()) {
        keywords.insert(keywords.end(), {"host", "port"});
        values.insert(values.end(), {host.c_str(), port.c_str()});
    }
    if (sessionAttributes != nullptr) {
        keywords.push_back("target_session_attrs");
        values.push_back(sessionAttributes);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    UniquePgConnection connection(PQconnectStartParams(keywords.data(), values.data(), 1));
    const std::string prefix = "PostgreSQL " + Name() + ": cannot connect: ";
    if (!connection) throw DatabaseError(prefix + "out of memory", DatabaseFailure::Unreachable);
    if (PQstatus(connection.get()) == CONNECTION_BAD) {
        // libpq quotes the part of the URL it could not parse, which may be the password.
        throw DatabaseError(prefix + OneLine(WithoutPasswords(PQerrorMessage(connection.get()), options_.location)),
                            DatabaseFailure::BadLocation);
    }
    // A refusal's message then carries the server's SQLSTATE.
    PQsetErrorVerbosity(connection.get(), PQERRORS_VERBOSE);
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING; status != PGRES_POLLING_OK;) {
        if (status == PGRES_POLLING_FAILED) {
            const std::string message = PQerrorMessage(connection.get());
            std::string state = SqlStateIn(message);
            const DatabaseFailure failure = state.empty() ? DatabaseFailure::Unreachable : DatabaseFailure::Refused;
            throw DatabaseError(prefix + OneLine(WithoutLocation(message)), failure, std::move(state));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{PQsocket(connection.get()), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                    0};
        const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            throw DatabaseError(prefix + "no connection within " + std::to_string(options_.connectTimeout.count())
                                    + " ms",
                                DatabaseFailure::Timeout);
        }
        status = PQconnectPoll(connection.get());
    }
    PQsetErrorVerbosity(connection.get(), PQERRORS_DEFAULT);
    return connection;
}

void PostgresConnection::Fail(const std::string& what, std::string_view sql, const PGresult* result)
{
    // The server's own words, without the excerpt of the statement it adds (cut anywhere,
    // with a caret line under it): the statement is named here already.
    std::string message;
    if (const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr) {
        message = primary;
        for (const int field : {PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT}) {
            if (const char* more = PQresultErrorField(result, field)) message += std::string(" (") + more + ")";
        }
    } else if (result) {
        message = PQresultErrorMessage(result);
    }
    if (message.empty() && connection_) message = PQerrorMessage(connection_.get());
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // A broken connection is made again on next use.
    const bool lost = connection_ && PQstatus(connection_.get()) != CONNECTION_OK;
    if (lost) {
        connection_.reset();
        prepared_.clear();
    }
    std::string text = "PostgreSQL " + Name() + ": " + what;
    if (!sql.empty()) text += " " + StatementExcerpt(sql);
    throw DatabaseError(text + ": " + OneLine(message),
                        lost ? DatabaseFailure::ConnectionLost : DatabaseFailure::Statement, state ? state : "",
                        std::string(sql));
}

const std::string& PostgresConnection::Prepared(std::string_view sql)
{
    if (const auto found = prepared_.find(sql); found != prepared_.end()) return found->second;
    const std::string name = "tally_" + std::to_string(prepared_.size() + 1);
    const Result result(PQprepare(Connection(), name.c_str(), Numbered(sql).c_str(), 0, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail("cannot prepare", sql, result.get());
    return prepared_.emplace(std::string(sql), name).first->second;
}

PostgresConnection::Result PostgresConnection::Send(std::string_view sql, std::span<const SqlParam> params,
                                                    SqlReuse reuse, bool rowByRow)
{
    PGconn* connection = Connection();
    const std::string* name = reuse == SqlReuse::Keep ? &Prepared(sql) : nullptr;
    // Texts go as NUL-terminated text; bytes as binary, with their length.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const SqlParam& param : params) {
        const SqlParam::Value& value = param.Get();
        const char* pointer = nullptr;
        int length = 0;
        int format = 0;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            pointer = texts.emplace_back(std::to_string(*number)).c_str();
        } else if (const auto* real = std::get_if<double>(&value)) {
            char buffer[32];
            const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
            pointer = texts.emplace_back(buffer, end).c_str();
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            pointer = *flag ? "true" : "false";
        } else if (const auto* text = std::get_if<std::string_view>(&value)) {
            pointer = texts.emplace_back(*text).c_str();
        } else if (const auto* bytes = std::get_if<SqlBytes>(&value)) {
            pointer = bytes->bytes.data();
            length = static_cast<int>(bytes->bytes.size());
            format = 1;
        }
        values.push_back(pointer);
        lengths.push_back(length);
        formats.push_back(format);
    }
    const int count = static_cast<int>(values.size());
    if (rowByRow) {
        const int sent = name != nullptr
            ? PQsendQueryPrepared(connection, name->c_str(), count, values.data(), lengths.data(), formats.data(), 0)
            : PQsendQueryParams(connection, Numbered(sql).c_str(), count, nullptr, values.data(), lengths.data(),
                                formats.data(), 0);
        if (!sent || !PQsetSingleRowMode(connection)) Fail("cannot run", sql, nullptr);
        return nullptr;
    }
    Result result(name != nullptr ? PQexecPrepared(connection, name->c_str(), count, values.data(), lengths.data(),
                                                   formats.data(), 0)
                                  : PQexecParams(connection, Numbered(sql).c_str(), count, nullptr, values.data(),
                                                 lengths.data(), formats.data(), 0));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("cannot run", sql, result.get());
    return result;
}

std::vector<SqlRow> PostgresConnection::Query(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse)
{
    const Result result = Send(sql, params, reuse, false);
    std::vector<SqlRow> rows;
    rows.reserve(static_cast<std::size_t>(PQntuples(result.get())));
    for (int r = 0; r < PQntuples(result.get()); ++r) rows.push_back(RowOf(result.get(), r));
    return rows;
}

void PostgresConnection::Each(std::string_view sql, std::span<const SqlParam> params,
                              const std::function<void(const SqlRow&)>& onRow)
{
    Send(sql, params, SqlReuse::Keep, true);
    // One result per row, then the final one. Every result is read, even after a failure,
    // so that the connection stays usable.
    Result failure;
    std::exception_ptr stopped;
    while (Result result{PQgetResult(connection_.get())}) {
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE) {
            if (failure || stopped) continue;
            try {
                onRow(RowOf(result.get(), 0));
            } catch (...) {
                stopped = std::current_exception();
            }
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !failure) {
            failure = std::move(result);
        }
    }
    if (stopped) std::rethrow_exception(stopped);
    if (failure) Fail("cannot run", sql, failure.get());
}

void PostgresConnection::Exec(std::string_view sql)
{
    const Result result(PQexec(Connection(), std::string(sql).c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("cannot run", sql, result.get());
}

void PostgresConnection::InsertRows(std::string_view table, std::span<const std::string_view> columns,
                                    std::span<const SqlParam> values)
{
    if (values.empty()) return;
    std::string sql = "COPY " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i == 0 ? "" : ", ") + std::string(columns[i]);
    sql += ") FROM STDIN";
    PGconn* connection = Connection();
    {
        const Result started(PQexec(connection, sql.c_str()));
        if (PQresultStatus(started.get()) != PGRES_COPY_IN) Fail("cannot run", sql, started.get());
    }
    std::string data;
    for (std::size_t i = 0; i < values.size(); ++i) {
        AppendCopyValue(data, values[i]);
        data += (i + 1) % columns.size() == 0 ? '\n' : '\t';
    }
    const bool sent = PQputCopyData(connection, data.data(), static_cast<int>(data.size())) == 1
        && PQputCopyEnd(connection, nullptr) == 1;
    // Every result is read, so that the connection stays usable.
    Result failure;
    while (Result result{PQgetResult(connection)}) {
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !failure) failure = std::move(result);
    }
    if (failure || !sent) Fail("cannot run", sql, failure.get());
}

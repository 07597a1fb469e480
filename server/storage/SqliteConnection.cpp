/*
 * Runs SQL on one SQLite file through prepared statements, most of them kept by their text and
 * used again. Query and Each share one path: Ready finds or prepares the statement and binds the
 * parameters, then Run steps through it, passes on each row and rewinds it. Bound texts and bytes
 * are not copied, so the caller's data must stay in place until Run ends. InsertRows goes through
 * Query row by row, while Exec bypasses the kept statements.
 */
#include "SqliteConnection.h"

#include "DatabaseLocation.h"

SqliteConnection::SqliteConnection(const SqlOptions& options) : path_(options.location)
{
    // SQLite's own lock on the connection is left out, which is allowed only because one thread at
    // a time uses it.
    int flags = SQLITE_OPEN_NOMUTEX;
    if (options.readOnly) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    }
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    // Taken over before the result is checked: a failed open usually still gives a handle, which
    // holds the error message and has to be closed. It is null only when memory ran out.
    db_.reset(db);
    if (opened != SQLITE_OK) {
        // SQLite says "unable to open database file" whatever the reason; this one is common.
        const auto folder = MissingFolderOf(path_);
        const std::string why = folder ? "the folder " + *folder + " does not exist"
            : db_                      ? sqlite3_errmsg(db_.get())
                                       : "out of memory";
        throw DatabaseError("SQLite " + path_ + ": cannot open: " + why, DatabaseFailure::Open);
    }
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_timeout(db_.get(), static_cast<int>(options.lockWait.count()));
    // What is deleted or changed (an expired report, a forgotten machine, a plain hash)
    // is overwritten with zeros, not left in free pages of the file.
    if (!options.readOnly) Exec("PRAGMA secure_delete=ON");
}

// The message is that of the connection's latest call, so this must run straight after the
// failure, before any other SQLite call replaces it.
void SqliteConnection::Fail(const std::string& what, std::string_view sql)
{
    std::string message = "SQLite " + path_ + ": " + what;
    if (!sql.empty()) message += " " + StatementExcerpt(sql);
    throw DatabaseError(message + ": " + sqlite3_errmsg(db_.get()), DatabaseFailure::Statement, {}, std::string(sql));
}

sqlite3_stmt* SqliteConnection::Ready(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse,
                                      UniqueSqliteStatement& once)
{
    sqlite3_stmt* statement = nullptr;
    // Kept statements are looked up first whatever reuse says, so a text kept earlier is not
    // prepared again for a single run.
    if (const auto found = kept_.find(sql); found != kept_.end()) {
        statement = found->second.get();
    } else {
        const unsigned flags = reuse == SqlReuse::Keep ? SQLITE_PREPARE_PERSISTENT : 0;
        // The length is passed because sql need not end in a zero byte. Only the first statement
        // in the text is compiled; several at once go through Exec.
        if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &statement, nullptr)
            != SQLITE_OK) {
            Fail("cannot prepare", sql);
        }
        UniqueSqliteStatement owned(statement);
        if (reuse == SqlReuse::Keep) {
            kept_.emplace(std::string(sql), std::move(owned));
        } else {
            // Handed to the caller's variable, so that the statement outlives this call and is
            // finalized after Run has rewound it.
            once = std::move(owned);
        }
    }
    // SQLite numbers parameters from 1, not 0.
    int index = 1;
    for (const SqlParam& param : params) {
        const SqlParam::Value& value = param.Get();
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            sqlite3_bind_int64(statement, index, *number);
        } else if (const auto* real = std::get_if<double>(&value)) {
            sqlite3_bind_double(statement, index, *real);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            sqlite3_bind_int(statement, index, *flag ? 1 : 0);
        } else if (const auto* text = std::get_if<std::string_view>(&value)) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of a copy; it stays in use until
            // Run clears the bindings.
            sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else if (const auto* bytes = std::get_if<SqlBytes>(&value)) {
            sqlite3_bind_blob64(statement, index, bytes->bytes.data(), bytes->bytes.size(), SQLITE_STATIC);
        } else {
            sqlite3_bind_null(statement, index);
        }
        ++index;
    }
    return statement;
}

void SqliteConnection::Run(sqlite3_stmt* statement, std::string_view sql,
                           const std::function<void(const SqlRow&)>& onRow)
{
    // However it ends, the statement is ready for its next use and holds no pointer into
    // the parameters, which go away.
    struct Rewind {
        sqlite3_stmt* statement;
        // Runs on exceptions too, from Fail or from onRow. A statement left in the middle of its
        // rows would hold its read lock and could not be bound again.
        ~Rewind()
        {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } rewind{statement};
    const int columns = sqlite3_column_count(statement);
    // One row object serves the whole run and is overwritten at each step, so onRow must copy what
    // it wants to keep. A statement without results, such as an INSERT, has no columns and never
    // reaches onRow.
    SqlRow row(static_cast<std::size_t>(columns));
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            SqlValue& value = row[static_cast<std::size_t>(c)];
            const int type = sqlite3_column_type(statement, c);
            if (type == SQLITE_INTEGER) {
                value = static_cast<std::int64_t>(sqlite3_column_int64(statement, c));
            } else if (type == SQLITE_FLOAT) {
                value = sqlite3_column_double(statement, c);
            } else if (type == SQLITE_NULL) {
                value = std::monostate{};
            } else {
                // Text or bytes: the column's bytes as they are.
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, c));
                // An empty blob comes back as a null pointer, for which the empty literal stands
                // in. The bytes are copied now because the next step makes the pointer invalid.
                std::string bytes(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
                if (type == SQLITE_BLOB) {
                    value = SqlBlob{std::move(bytes)};
                } else {
                    value = std::move(bytes);
                }
            }
        }
        onRow(row);
    }
    // Any ending but SQLITE_DONE is a failure, including a lock still held when the busy timeout
    // runs out. Rows already handed to onRow are not taken back.
    if (step != SQLITE_DONE) Fail("cannot run", sql);
}

std::vector<SqlRow> SqliteConnection::Query(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse)
{
    UniqueSqliteStatement once;
    sqlite3_stmt* statement = Ready(sql, params, reuse, once);
    std::vector<SqlRow> rows;
    Run(statement, sql, [&rows](const SqlRow& row) { rows.push_back(row); });
    return rows;
}

// onRow must not run the same SQL text on this connection: Ready would find the very statement
// being stepped here, and the inner run would rewind it under the outer one.
void SqliteConnection::Each(std::string_view sql, std::span<const SqlParam> params,
                            const std::function<void(const SqlRow&)>& onRow)
{
    UniqueSqliteStatement once;
    Run(Ready(sql, params, SqlReuse::Keep, once), sql, onRow);
}

void SqliteConnection::Exec(std::string_view sql)
{
    // sqlite3_exec needs a text ending in a zero byte, which a string_view does not promise. It
    // stops at the first statement that fails, and those before it stand unless a transaction
    // around them is rolled back.
    const std::string text(sql);
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot run", sql);
}

void SqliteConnection::InsertRows(std::string_view table, std::span<const std::string_view> columns,
                                  std::span<const SqlParam> values)
{
    // Names go into the text directly, since ? can stand only for a value. The same table and
    // columns give the same text each time, so later batches find the statement already kept.
    std::string sql = "INSERT INTO " + std::string(table) + " (";
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + std::string(columns[i]);
        marks += i == 0 ? "?" : ", ?";
    }
    sql += ") VALUES (" + marks + ")";
    // With 22 columns and 44 values, rows start at 0 and 22, and the loop ends at 44; no values
    // means no insert. The rows share a transaction only if the caller opened one. The columns
    // must not be empty, as their number is the step.
    for (std::size_t row = 0; row + columns.size() <= values.size(); row += columns.size()) {
        Query(sql, values.subspan(row, columns.size()), SqlReuse::Keep);
    }
}

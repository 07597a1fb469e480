// The one SQL layer on SQLite and PostgreSQL alike: values of every kind there and back,
// failures that say what failed and why, read-only connections, and connections made
// again after they broke.
#include "Fixtures.h"
#include "storage/Migrations.h"
#include "storage/SqlConnection.h"

#include <limits>
#include <map>

namespace {

std::unique_ptr<SqlConnection> Open(const std::string& location, bool readOnly = false)
{
    SqlOptions options;
    options.location = location;
    options.purpose = "storage test";
    options.readOnly = readOnly;
    options.create = !readOnly;
    return OpenSqlConnection(options);
}

using SqlLayer = OnEachDatabase;

TEST_P(SqlLayer, ValuesComeBackAsTheyWent)
{
    const auto db = Open(database.Location());
    const bool sqlite = db->Dialect() == SqlDialect::Sqlite;
    db->Exec(sqlite ? "CREATE TABLE t (n INTEGER, r REAL, s TEXT, b BLOB, f INTEGER)"
                    : "CREATE TABLE t (n BIGINT, r DOUBLE PRECISION, s TEXT, b BYTEA, f BOOLEAN)");
    const std::string text = "Br\xC3\xBC"
                             "cke 'quoted' ?";
    const std::string bytes("{\0\x80\xff}", 5);
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    db->Query("INSERT INTO t (n, r, s, b, f) VALUES (?, ?, ?, ?, ?)", {largest, 0.5, text, SqlBytes{bytes}, true});
    db->Query("INSERT INTO t (n, r, s, b, f) VALUES (?, ?, ?, ?, ?)",
              {SqlParam(), SqlParam(), std::nullopt, SqlParam(), false});
    const std::vector<SqlRow> expected = {
        {largest, 0.5, text, SqlBlob{bytes}, std::int64_t{1}},
        {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::int64_t{0}},
    };
    const std::string select = "SELECT n, r, s, b, f FROM t ORDER BY f DESC";
    EXPECT_EQ(db->Query(select), expected);
    std::vector<SqlRow> rows;
    db->Each(select, {}, [&rows](const SqlRow& row) { rows.push_back(row); });
    EXPECT_EQ(rows, expected);
    // A statement kept from before runs again with other values.
    EXPECT_EQ(db->Query("SELECT s FROM t WHERE n = ?", {largest}), (std::vector<SqlRow>{{text}}));
}

TEST_P(SqlLayer, AFailureNamesItsStatementAndItsCause)
{
    const auto db = Open(database.Location());
    const std::string sql = "SELECT something FROM no_such_table WHERE a_rather_long_column_name = ? AND another = ?";
    try {
        db->Query(sql, {1, 2});
        FAIL() << "no failure";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.Failure(), DatabaseFailure::Statement);
        EXPECT_EQ(error.Statement(), sql);
        const std::string message = error.what();
        // Cut after a whole word, never inside one.
        EXPECT_NE(message.find("SELECT something FROM no_such_table WHERE ..."), std::string::npos) << message;
        EXPECT_NE(message.find("no_such_table"), message.rfind("no_such_table")) << "the cause is named too";
        EXPECT_EQ(error.SqlState(), GetParam() == DatabaseKind::Postgres ? "42P01" : "");
    }
    // The connection goes on working.
    EXPECT_EQ(AsInteger(db->Query("SELECT 1 + 1").at(0).at(0)), 2);
}

TEST_P(SqlLayer, AReadOnlyConnectionNeverWrites)
{
    Open(database.Location())->Exec("CREATE TABLE t (n INTEGER); INSERT INTO t (n) VALUES (1)");
    const auto reader = Open(database.Location(), true);
    EXPECT_EQ(AsInteger(reader->Query("SELECT n FROM t").at(0).at(0)), 1);
    try {
        reader->Query("INSERT INTO t (n) VALUES (?)", {2});
        FAIL() << "a read-only connection wrote";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.Failure(), DatabaseFailure::Statement);
        EXPECT_EQ(error.SqlState(), GetParam() == DatabaseKind::Postgres ? "25006" : "");
    }
    EXPECT_EQ(Count("t"), "1");
}

ON_EACH_DATABASE(SqlLayer);

// Every table and its columns, in order, as the schema steps left them (PostgreSQL: the
// partitions of reports aside).
std::map<std::string, std::vector<std::string>> Schema(SqlConnection& db)
{
    std::map<std::string, std::vector<std::string>> tables;
    if (db.Dialect() == SqlDialect::Sqlite) {
        for (const SqlRow& table : db.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                            "'sqlite%'")) {
            const std::string name = AsText(table[0]).value_or("");
            for (const SqlRow& column : db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {name})) {
                tables[name].push_back(AsText(column[0]).value_or(""));
            }
        }
        return tables;
    }
    for (const SqlRow& column :
         db.Query("SELECT c.table_name, c.column_name FROM information_schema.columns c "
                  "JOIN pg_class t ON t.relname = c.table_name AND t.relnamespace = current_schema()::regnamespace "
                  "WHERE c.table_schema = current_schema() AND NOT t.relispartition ORDER BY c.table_name, "
                  "c.ordinal_position")) {
        tables[AsText(column[0]).value_or("")].push_back(AsText(column[1]).value_or(""));
    }
    return tables;
}

TEST(SchemaSteps, BothDatabasesGetTheSameTablesAndColumns)
{
    const TestDatabase sqlite(DatabaseKind::Sqlite);
    const TestDatabase postgres(DatabaseKind::Postgres);
    const auto a = Open(sqlite.Location());
    const auto b = Open(postgres.Location());
    Migrate(*a);
    Migrate(*b);
    const auto tables = Schema(*a);
    auto postgresTables = Schema(*b);
    // PostgreSQL's alone: the tokens that tell a server whether a batch whose COMMIT it
    // lost was stored; SQLite learns every outcome in its own process.
    EXPECT_EQ(postgresTables.erase("ingest_batches"), 1u);
    EXPECT_EQ(tables, postgresTables);
    EXPECT_TRUE(tables.contains("reports") && tables.contains("fold_state") && tables.contains("minute_figures"));
}

TEST(SqlLayerConnecting, EachWayOfNotConnectingIsToldApartAndWhetherWaitingMendsIt)
{
    const TestDatabase postgres(DatabaseKind::Postgres);
    postgres.Execute("CREATE ROLE layer_user LOGIN PASSWORD 'Quokka-7'; "
                     "CREATE ROLE layer_locked NOLOGIN PASSWORD 'Quokka-7'");
    std::string noDatabase = postgres.Location();
    noDatabase.replace(noDatabase.rfind('/'), std::string::npos, "/no_such_database");
    const SilentListener silent;
    const TempDir dir;
    const struct {
        std::string location;
        DatabaseFailure failure;
        std::string state;
        bool passes;
    } cases[] = {
        {postgres.LocationAs("layer_user:wrong"), DatabaseFailure::Refused, "28P01", false},
        // With passwords, PostgreSQL does not tell a role that does not exist from a wrong password.
        {postgres.LocationAs("no_such_role:Quokka-7"), DatabaseFailure::Refused, "28P01", false},
        {postgres.LocationAs("layer_locked:Quokka-7"), DatabaseFailure::Refused, "28000", false},
        {noDatabase, DatabaseFailure::Refused, "3D000", false},
        {"postgresql://tally@127.0.0.1:1/reports", DatabaseFailure::Unreachable, "", true},
        {"postgresql://tally@127.0.0.1:" + std::to_string(silent.Port()) + "/reports", DatabaseFailure::Timeout, "",
         true},
        {"postgresql://tally@127.0.0.1/reports?sslmode=nonsense", DatabaseFailure::BadLocation, "", false},
        {dir / "missing.sqlite3", DatabaseFailure::Open, "", false},
    };
    for (const auto& c : cases) {
        SqlOptions options;
        options.location = c.location;
        options.readOnly = true;
        options.connectTimeout = std::chrono::milliseconds(500);
        try {
            OpenSqlConnection(options)->Query("SELECT 1");
            ADD_FAILURE() << c.location << " opened";
        } catch (const DatabaseError& error) {
            const std::string message = error.what();
            EXPECT_EQ(error.Failure(), c.failure) << message;
            EXPECT_EQ(error.SqlState(), c.state) << message;
            EXPECT_EQ(WillPass(error), c.passes) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }

    // A privilege the role lacks: PostgreSQL 15 lets only the database's owner create in
    // schema public.
    const auto db = Open(postgres.LocationAs("layer_user:Quokka-7"));
    try {
        db->Exec("CREATE TABLE made_by_layer_user (n INTEGER)");
        ADD_FAILURE() << "created a table without the privilege";
    } catch (const DatabaseError& error) {
        const std::string message = error.what();
        EXPECT_EQ(error.SqlState(), "42501") << message;
        EXPECT_FALSE(WillPass(error)) << message;
        EXPECT_NE(message.find("permission denied for schema public"), std::string::npos) << message;
        // Without the server's excerpt of the statement, which it cuts anywhere.
        EXPECT_EQ(message.find("LINE 1"), std::string::npos) << message;
    }
}

TEST(SqlLayerConnecting, AConnectionThatBrokeIsMadeAgain)
{
    const TestDatabase postgres(DatabaseKind::Postgres);
    const auto db = Open(postgres.Location());
    EXPECT_EQ(AsInteger(db->Query("SELECT 1").at(0).at(0)), 1);
    // As when the database restarts while the connection is idle.
    postgres.Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'storage test'");
    // A transaction finds that out at BEGIN, connects again and runs.
    std::int64_t value = 0;
    InTransaction(*db, SqlTransaction::Write, [&] { value = AsInteger(db->Query("SELECT 2").at(0).at(0)); });
    EXPECT_EQ(value, 2);
    postgres.Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'storage test'");
    // A statement alone fails once, as lost, and the next one connects again.
    try {
        db->Query("SELECT 3");
        ADD_FAILURE() << "ran on a terminated connection";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.Failure(), DatabaseFailure::ConnectionLost) << error.what();
    }
    EXPECT_EQ(AsInteger(db->Query("SELECT 4").at(0).at(0)), 4);
}

}  // namespace

/*
 * Turns folded reports into per-minute rows of alert_counts and answers window queries from them.
 * CountFolded repeats CountChunk, which takes the next range of ids above
 * alert_progress.counted_id, sums it in memory by game, minute and text, and adds the sums to the
 * table. The mark moves in the same transaction as the sums, so a chunk that fails leaves neither
 * behind and is simply taken again. ReportsIn and TextsIn see only what was counted; CountsCurrent
 * and UncountedReportsOf tell how far that reaches.
 */
#include "AlertCounts.h"

#include "rollup/TextHash.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <tuple>

namespace {

// Report ids per transaction.
constexpr std::int64_t kChunk = 20000;

// The mark for a first run: one below the oldest report of the window, because CountChunk reads
// ids above the mark. With the oldest at 501 and folded at 900 it gives 500; with the oldest at
// 950, not folded yet, it stays at 900.
std::int64_t Start(SqlConnection& db, std::int64_t nowMs, std::int64_t folded)
{
    const auto first =
        db.Query("SELECT min(id) FROM reports WHERE received_at >= ?", {nowMs - kCountDays * 86400000}).at(0).at(0);
    return IsNull(first) ? folded : std::min(folded, AsInteger(first) - 1);
}

// The numbers of the texts (every one folded, so numbered), found by their hash.
std::map<std::string, std::int64_t> TextIds(SqlConnection& db, const std::string& game,
                                            const std::vector<const std::string*>& texts)
{
    // The hashes travel as one JSON parameter, so the SQL is the same for one text or thousands.
    // Texts that share a hash stay apart, as the result is keyed by the text itself.
    nlohmann::json hashes = nlohmann::json::array();
    for (const std::string* text : texts) hashes.push_back(TextHash(*text));
    const std::string list = hashes.dump();
    const std::string in = db.Dialect() == SqlDialect::Sqlite
        ? "text_hash IN (SELECT value FROM json_each(?))"
        : "text_hash IN (SELECT CAST(value AS BIGINT) FROM jsonb_array_elements_text(CAST(? AS jsonb)) value)";
    std::map<std::string, std::int64_t> ids;
    for (const SqlRow& row : db.Query("SELECT id, text FROM messages WHERE game = ? AND " + in, {game, list})) {
        ids[AsText(row[1]).value_or("")] = AsInteger(row[0]);
    }
    return ids;
}

// One chunk; false when there was nothing to count.
bool CountChunk(SqlConnection& db, std::int64_t nowMs)
{
    bool counted = false;
    InTransaction(db, SqlTransaction::Write, [&] {
        const std::int64_t folded = AsInteger(db.Query("SELECT folded_id FROM fold_state").at(0).at(0));
        std::int64_t from = AsInteger(db.Query("SELECT counted_id FROM alert_progress").at(0).at(0));
        if (from < 0) from = Start(db, nowMs, folded);
        const std::int64_t to = std::min(folded, from + kChunk);
        if (to <= from) {
            // Saved even with nothing to count, so a first run's start replaces the negative mark
            // and CountsCurrent can answer.
            db.Query("UPDATE alert_progress SET counted_id = ?", {from});
            return;
        }
        const std::int64_t oldest = (nowMs / kMinuteMs) - kCountDays * 1440;
        // (game, minute, text) -> reports; the text '' is every report of the minute.
        std::map<std::tuple<std::string, std::int64_t, std::string>, std::int64_t> minutes;
        db.Each("SELECT received_at, game, coalesce(message, '') FROM reports WHERE id > ? AND id <= ? "
                "AND received_at >= ?",
                std::vector<SqlParam>{from, to, oldest * kMinuteMs}, [&minutes](const SqlRow& row) {
                    const std::int64_t minute = AsInteger(row[0]) / kMinuteMs;
                    std::string game = AsText(row[1]).value_or("");
                    std::string text = AsText(row[2]).value_or("");
                    if (!text.empty()) minutes[{game, minute, text}] += 1;
                    // A report with a text counts twice, under its text and under ''. This line
                    // comes last because it moves game away.
                    minutes[{std::move(game), minute, std::string()}] += 1;
                });
        // Points into the keys of minutes, so minutes must not lose entries while this is in use.
        std::map<std::string, std::vector<const std::string*>> texts;
        for (const auto& [key, reports] : minutes) {
            if (!std::get<2>(key).empty()) texts[std::get<0>(key)].push_back(&std::get<2>(key));
        }
        std::map<std::string, std::map<std::string, std::int64_t>> ids;
        for (const auto& [game, ofGame] : texts) ids[game] = TextIds(db, game, ofGame);
        std::vector<SqlParam> rows;
        std::deque<std::int64_t> numbers;
        for (const auto& [key, reports] : minutes) {
            const auto& [game, minute, text] = key;
            std::int64_t id = 0;
            if (!text.empty()) {
                const auto found = ids[game].find(text);
                if (found == ids[game].end()) continue;  // forgotten meanwhile
                id = found->second;
            }
            // A deque keeps its elements in place as it grows, so each number outlives the loop's
            // id at a fixed address.
            rows.insert(rows.end(), {game, minute, numbers.emplace_back(id), reports});
        }
        // Four parameters a row, at most 200 rows a statement: 450 rows go as 200, 200 and 50.
        // Full batches share one SQL text and are kept for reuse.
        for (std::size_t first = 0; first < rows.size(); first += 4 * 200) {
            const std::size_t count = std::min<std::size_t>(200, (rows.size() - first) / 4);
            std::string sql = "INSERT INTO alert_counts (game, minute, message_id, reports) VALUES ";
            for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
            // A minute can be split between chunks: 3 reports stored and 2 more now make 5. This
            // adds nothing twice only because counted_id moves in the same transaction.
            sql += " ON CONFLICT (game, minute, message_id) DO UPDATE SET reports = alert_counts.reports + "
                   "excluded.reports";
            db.Query(sql, std::span<const SqlParam>(rows.data() + first, count * 4),
                     count == 200 ? SqlReuse::Keep : SqlReuse::Once);
        }
        db.Query("UPDATE alert_progress SET counted_id = ?", {to});
        counted = true;
    });
    return counted;
}

}  // namespace

void CountFolded(SqlConnection& db, std::int64_t nowMs)
{
    while (CountChunk(db, nowMs)) {}
}

void TrimCounts(SqlConnection& db, std::int64_t nowMs)
{
    db.Query("DELETE FROM alert_counts WHERE minute < ?", {nowMs / kMinuteMs - kCountDays * 1440});
}

bool CountsCurrent(SqlConnection& db, std::int64_t nowMs)
{
    const std::int64_t counted = AsInteger(db.Query("SELECT counted_id FROM alert_progress").at(0).at(0));
    if (counted < 0) return false;
    // The lowest uncounted id decides: received 30 seconds ago the counts still pass as current,
    // 90 seconds ago they do not.
    const auto next = db.Query("SELECT received_at FROM reports WHERE id > ? ORDER BY id LIMIT 1", {counted});
    return next.empty() || AsInteger(next[0][0]) >= nowMs - kMinuteMs;
}

bool UncountedReportsOf(SqlConnection& db, const std::string& game)
{
    const std::int64_t counted = AsInteger(db.Query("SELECT counted_id FROM alert_progress").at(0).at(0));
    return !db.Query("SELECT 1 FROM reports WHERE id > ? AND game = ? LIMIT 1", {counted, game}).empty();
}

std::int64_t ReportsIn(SqlConnection& db, const std::string& game, std::int64_t firstMinute, std::int64_t lastMinute)
{
    // Only the rows of message_id 0; adding the texts' rows would count their reports again.
    return AsInteger(db.Query("SELECT coalesce(sum(reports), 0) FROM alert_counts WHERE game = ? AND minute BETWEEN ? "
                              "AND ? AND message_id = 0",
                              {game, firstMinute, lastMinute})
                         .at(0)
                         .at(0));
}

// The window before must end before nowFirst, since the CASE tells the two apart by that minute
// alone. A text with 5 reports now and 2 before comes back as two rows, merged here into {5, 2}.
// Texts that are gone from messages drop out in the join.
std::map<std::string, TextCounts> TextsIn(SqlConnection& db, const std::string& game, std::int64_t nowFirst,
                                          std::int64_t nowLast, std::int64_t beforeFirst, std::int64_t beforeLast)
{
    std::map<std::string, TextCounts> texts;
    for (const SqlRow& row : db.Query(
             "SELECT CASE WHEN c.minute >= ? THEN 1 ELSE 0 END, min(m.text), sum(c.reports) FROM alert_counts c "
             "JOIN messages m ON m.game = c.game AND m.id = c.message_id WHERE c.game = ? AND c.message_id > 0 AND "
             "(c.minute BETWEEN ? AND ? OR c.minute BETWEEN ? AND ?) GROUP BY 1, c.message_id",
             {nowFirst, game, nowFirst, nowLast, beforeFirst, beforeLast})) {
        TextCounts& counts = texts[AsText(row[1]).value_or("")];
        (AsInteger(row[0]) == 1 ? counts.now : counts.before) += AsInteger(row[2]);
    }
    return texts;
}

#pragma once
// What every dashboard answer should be, computed straight from the reports the server
// acknowledged, minus the machines forgotten, with the documented rule for days before the
// retention window (docs/dashboard-api.md, "What counts"): such a day keeps the numbers it
// had when its machines were let go, and counts a machine once per day.
#include "History.h"
#include "ingest/Report.h"
#include "rollup/Facets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace history {

// One answer asked for: an endpoint and its parameters.
struct Ask {
    std::string path;  // "/api/summary", "/export.csv", ...
    std::string game;
    std::int64_t fromDay = 0;
    std::int64_t toDay = 0;
    std::optional<std::string> version;
    std::string extra;  // further parameters, "&cohort=day"
    std::string Url() const;
};

class Oracle {
public:
    explicit Oracle(std::function<std::string(const std::string&)> keyedId) : keyedId_(std::move(keyedId)) {}

    // A report stored: answered 200, or stored before the server started. folded: already
    // in the roll-ups' reach (a folder runs and will catch up before the next answer).
    void Stored(const Post& post, std::int64_t atMs, bool folding);
    // machine forget: everything of the machine, in every game. Its later reports make a
    // new machine.
    void Forget(int machine);
    // A folder caught up.
    void Folded();
    // A retention pass as of today with this window.
    void Pass(std::int64_t today, int keepDays);
    // The machine of the newest report with a hash (-1: none).
    int NewestMachine() const { return newestMachine_; }
    // The days of every report stored (for the ranges asked).
    std::pair<std::int64_t, std::int64_t> Span() const;

    // The answer the server should give, as JSON (the exports: their rows, see ExportRows).
    nlohmann::json Expected(const Ask& ask, std::int64_t nowMs) const;
    // Whether the live answer is exact as documented: no report newer than now (after the
    // clock stepped back, the roll-up keeps two hours from the newest report).
    bool LiveIsExact(const std::string& game, std::int64_t nowMs) const;

private:
    struct Entry {
        std::int64_t seq = 0;
        std::int64_t at = 0;
        std::string game;
        int machine = -1;
        int identity = -1;  // -1: no hash
        std::string version;  // '' also for none
        std::optional<std::string> versionColumn;
        std::optional<std::string> chapter;
        std::string message;  // '' for none
        MachineFacts facts;
        bool forgotten = false;
        bool folded = false;
        bool rawGone = false;  // deleted by a retention pass
    };
    struct Identity {
        std::string game;
        int machine = 0;
    };
    // A day's numbers: sets of machines (identities) by key, and counts by key.
    struct Day {
        std::map<std::string, std::set<int>> sets;
        std::map<std::string, std::int64_t> counts;
        std::map<std::string, std::vector<std::int64_t>> lengths;  // by version key
        bool frozen = false;
        std::int64_t Count(const std::string& key) const;
    };
    using Days = std::map<std::int64_t, Day>;

    Days LiveDays(const std::string& game) const;
    Days AllDays(const std::string& game) const;  // live, and frozen below keptFrom_
    std::map<int, MachineFacts> LatestFacts(const std::string& game) const;

    nlohmann::json Summary(const Days& days, const Ask& ask) const;
    nlohmann::json Players(const Days& days, const Ask& ask) const;
    nlohmann::json Chapters(const Days& days, const Ask& ask) const;
    nlohmann::json Sessions(const Days& days, const Ask& ask) const;
    nlohmann::json Hardware(const Days& days, const Ask& ask) const;
    nlohmann::json Messages(const Days& days, const Ask& ask) const;
    nlohmann::json Retention(const Days& days, const Ask& ask, std::int64_t today) const;
    nlohmann::json Compare(const Days& days, const Ask& ask) const;
    nlohmann::json Live(const Ask& ask, std::int64_t nowMs) const;
    nlohmann::json Export(const Ask& ask) const;
    void SayExactFrom(const Days& days, const Ask& ask, nlohmann::json& answer) const;

    std::function<std::string(const std::string&)> keyedId_;
    std::vector<Entry> entries_;
    std::vector<Identity> identities_;
    std::map<std::pair<std::string, int>, int> current_;  // game, machine: its identity now
    std::map<std::pair<std::string, std::int64_t>, Day> frozen_;  // game, day
    std::int64_t keptFrom_ = 0;
    std::int64_t nextSeq_ = 0;
    int newestMachine_ = -1;
};

// The rows of an export as the checker compares them: each row's columns that carry
// what was reported, in a stable order.
std::vector<std::string> ExportRows(const std::string& body, bool csv);

// Where two answers differ ("" when they agree): numbers as numbers, shares to 1e-9.
std::string Difference(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& where = "");

}  // namespace history

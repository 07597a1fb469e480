/*
 * Builds the dashboard's HTTP routes and the gate in front of them. The constructor loads the
 * page's files into memory; Routes wraps these, the JSON views, the status and the exports in
 * handlers and adds the studio's and the team's routes. A view's handler checks the range against
 * what its caller may see, turns the request into work for a database thread and passes it to
 * Answered, which makes a response of the result or the failure. Handlers point back to this
 * object and its files, so it must outlive the routes and stay in place.
 */
#include "DashboardService.h"

#include "DashboardQueries.h"
#include "Export.h"
#include "Filter.h"
#include "JsonAnswer.h"
#include "AuditLog.h"
#include "Log.h"
#include "ReadFailure.h"
#include "ReleaseViews.h"
#include "Clock.h"
#include "StudioRoutes.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Two threads: the page asks for its answers (nine) at once.
constexpr unsigned kWorkers = 2;

// Also decides what is served: the constructor passes over files whose extension is not listed
// here.
const std::map<std::string, std::string>& ContentTypes()
{
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".md", "text/plain; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
    };
    return types;
}

using Answer = nlohmann::json (*)(SqlConnection&, const DashboardFilter&);

// The server's own backups: when the newest good one was taken, and how long ago.
nlohmann::json BackupStatus(const Metrics& backups)
{
    const std::int64_t last = backups.LastBackupMs();
    // 0 stands for no good backup so far; both fields are then null rather than an age counted
    // from 1970.
    if (last == 0) return {{"last", nullptr}, {"age_seconds", nullptr}};
    const std::time_t seconds = static_cast<std::time_t>(last / 1000);
    std::tm utc{};
    // Fills a tm of our own, where gmtime would use one shared by all threads. Both values drop
    // the milliseconds: an age of 90500 ms is told as 90 seconds.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {{"last", text}, {"age_seconds", (NowMillis() - last) / 1000}};
}

// The filter of a request, within the game and days its caller is kept to.
std::optional<DashboardFilter> FilterOf(const HttpRequest& request, HttpResponse& refusal)
{
    // Gives a filter, or nothing and a finished refusal that the handler must send: 400 for
    // parameters that can't be read, 403 for a range beyond the caller's. Such a range is refused
    // whole, not cut down: a caller kept to days 10 to 20 who asks for 15 to 25 gets the 403.
    std::optional<DashboardFilter> filter;
    try {
        filter = ParseFilter(request.query, Today());
    } catch (const FilterError& error) {
        refusal = JsonError(400, error.what());
        AddPageHeaders(refusal);
        return std::nullopt;
    }
    const Caller& caller = CallerOf(request);
    // A limit counts only if it is set; a caller without a game, a first or a last day is not held
    // back by that one.
    const bool otherGame = caller.game && filter->game != *caller.game;
    if (otherGame || (caller.fromDay && filter->fromDay < *caller.fromDay)
        || (caller.toDay && filter->toDay > *caller.toDay)) {
        // A game that is set but empty is a limit too, to the game of the plain path; only an
        // unset one means every game.
        const std::string game = caller.game ? (caller.game->empty() ? "(plain path)" : *caller.game) : "every game";
        refusal = JsonError(403,
                            caller.Actor() + " shows " + game + ", "
                                + (caller.fromDay ? DayText(*caller.fromDay) : std::string("the first day")) + " to "
                                + (caller.toDay ? DayText(*caller.toDay) : std::string("today")) + " only");
        AddPageHeaders(refusal);
        return std::nullopt;
    }
    return filter;
}

// An export, written by a worker to a file of its own.
struct ExportFile {
    // Shared, because the file travels inside a std::function, which must be copyable; a copy of
    // this struct still refers to the same file. The rows are for the audit entry.
    std::shared_ptr<BodyFile> file;
    std::int64_t rows = 0;
};

ExportFile WriteExportFile(SqlConnection& db, const DashboardFilter& filter, ExportFormat format)
{
    // Runs on a worker. Finish follows the last row and precedes the handing on. If writing
    // throws, no ExportFile comes about and Answered makes the error response.
    auto file = BodyFile::Create("tallyserver-export-");
    const std::int64_t rows = WriteExport(db, filter, format, file->Writer());
    file->Finish();
    return ExportFile{std::move(file), rows};
}

HttpResponse ExportResponse(ExportFile written, const DashboardFilter& filter, ExportFormat format)
{
    HttpResponse response;
    response.bodyFile = std::move(written.file);
    const bool csv = format == ExportFormat::Csv;
    response.contentType = csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
    // The name tells only the range; the game and the version of the filter aren't in it.
    std::string name = "reports-" + DayText(filter.fromDay) + "-to-" + DayText(filter.toDay);
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"" + name + (csv ? ".csv" : ".ndjson") + "\"");
    // Keeps browsers and proxies from storing a copy of the exported reports.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The answer to a request whose data a worker makes: what make makes of the data, 503
// while the database fails, 500 for anything else.
template <class T> asio::awaitable<HttpResponse> Answered(QueryWorkers& workers, std::function<T(SqlConnection&)> work,
                                                          std::function<HttpResponse(T)> make)
{
    // The work and make are taken by value, because a coroutine can outlast the temporaries it was
    // called with; the workers are a reference and must live on until it ends.
    auto running = OnWorker<T>(workers, std::move(work));
    HttpResponse response;
    try {
        // An exception from the worker surfaces at this co_await, so it has to stand inside the
        // try. The call of make does too: if it throws, the client still gets an answer.
        T data = co_await std::move(running);
        response = make(std::move(data));
    } catch (const DatabaseError& error) {
        // The worker has logged it. Which failure it is, for the page and for scripts.
        const ReadFailure failure = DescribeReadFailure(error);
        nlohmann::json body = {{"error", failure.message}, {"cause", failure.cause}};
        // The field is left out when the failure names no tables.
        if (!failure.tables.empty()) body["tables"] = failure.tables;
        response = JsonResponse(503, Dump(body));
        // Sent only for a failure that may pass, so that scripts aren't told to try again when
        // waiting won't help.
        if (failure.mayPass) response.headers.emplace_back("Retry-After", "10");
    } catch (const std::exception& error) {
        // The details go to the log only; the client gets a fixed sentence.
        LogLine(LogLevel::Error, std::string("dashboard: ") + error.what());
        response = JsonError(500, "the answer could not be made");
    }
    // Added here for success and failure alike, so the make functions needn't do it.
    AddPageHeaders(response);
    co_return response;
}

}  // namespace

std::string DefaultDashboardFiles()
{
    // On Linux this link names the running program, so the files are found next to it whatever the
    // working directory: a program in /opt/tally/bin gives /opt/tally/bin/dashboard. If the link
    // can't be read, "dashboard" is taken relative to the working directory.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? "dashboard" : (program.parent_path() / "dashboard").string();
}

// Throws if the files are missing or unreadable, so a wrong folder shows at the start and not at
// the first visit. Both gate_ and teamService_ are given team_, so the class must declare it
// before them: members are built in the order of declaration, not of this list. Only team.gate is
// moved from; the other settings stay readable. The backups may be null.
DashboardService::DashboardService(const std::string& files, const std::string& location, DashboardAccess access,
                                   TeamSettings team, const std::string& writeLocation, const Metrics* backups)
    : backups_(backups), workers_(location, kWorkers), team_(team.database, kWorkers, true),
      gate_(std::move(access), std::move(team.gate), team_), teamService_(team_, team.keyFile, team.cost)
{
    // Without a write location this stays null, and StudioRoutes is given the null pointer. With
    // one worker, changes run one after another.
    if (!writeLocation.empty()) writers_ = std::make_unique<QueryWorkers>(writeLocation, 1, true);
    const fs::path root(files);
    std::error_code error;
    if (!fs::is_regular_file(root / "index.html", error)) {
        throw std::runtime_error("the dashboard's files are not in " + files
                                 + " (index.html is missing; see --dashboard-files)");
    }
    // With an error code the iterator doesn't throw when it can't go on; the loop ends, and the
    // test behind it tells a failed walk from a finished one.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file()) continue;
        const auto type = ContentTypes().find(it->path().extension().string());
        if (type == ContentTypes().end()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // The path below the root with forward slashes: js/app.js becomes "/js/app.js". The
        // content is read once, here, so a file changed on disk is served only after the service
        // is built anew.
        const std::string path = "/" + fs::relative(it->path(), root).generic_string();
        files_[path] = File{type->second, content.str()};
    }
    if (error) throw std::runtime_error("cannot read the dashboard's files in " + files + ": " + error.message());
    // Can't fail: index.html was found above and its extension has a content type. The page
    // answers under both paths.
    files_["/"] = files_.at("/index.html");
    // The sign-in page has a path of its own, which anyone may open.
    if (const auto signIn = files_.find("/signin.html"); signIn != files_.end()) {
        // Copied before the erase, which ends the entry that signIn points to. Afterwards the page
        // has only the path without the extension.
        files_["/signin"] = signIn->second;
        files_.erase("/signin.html");
    }
}

HttpGate DashboardService::Gate() const
{
    // Holds a pointer to this service, not a copy. Admit gets the request writable and comes
    // before the handlers, which ask CallerOf who it is.
    return [this](HttpRequest& request) { return gate_.Admit(request); };
}

std::vector<HttpRoute> DashboardService::Routes()
{
    std::vector<HttpRoute> routes;
    // The handlers refer to the entries of files_ instead of copying them, so files_ must not
    // change once routes have been handed out.
    for (const auto& [path, file] : files_) {
        HttpRoute route;
        route.path = path;
        route.methods = {http::verb::get, http::verb::head};
        route.handle = [&file = file](HttpRequest&) -> asio::awaitable<HttpResponse> {
            HttpResponse response;
            response.body = file.content;
            response.contentType = file.contentType;
            // Always asked again (cheap: the files sit in memory), so an update shows at once.
            response.headers.emplace_back("Cache-Control", "no-cache");
            AddPageHeaders(response);
            co_return response;
        };
        routes.push_back(std::move(route));
    }

    // The answers of a range; views with parameters of their own read them before a worker
    // is asked.
    using Work = std::function<nlohmann::json(SqlConnection&)>;
    using View = std::function<Work(const DashboardFilter&, const QueryParameters&)>;
    // A view works in two steps: called with the filter and the query it gives a Work, which a
    // worker runs later. This wraps the answers that have no parameters of their own. The filter
    // is copied into the Work, as that runs on another thread.
    auto plain = [](Answer answer) -> View {
        return [answer](const DashboardFilter& filter, const QueryParameters&) -> Work {
            return [answer, filter](SqlConnection& db) { return answer(db, filter); };
        };
    };
    const std::pair<const char*, View> views[] = {
        {"/api/summary", plain(SummaryAnswer)},
        {"/api/players", plain(PlayersAnswer)},
        {"/api/chapters", plain(ChaptersAnswer)},
        {"/api/sessions", plain(SessionsAnswer)},
        {"/api/hardware", plain(HardwareAnswer)},
        {"/api/messages",
         [](const DashboardFilter& filter, const QueryParameters& parameters) {
             // The options are read in the capture list, so while the view is called and not when
             // the Work runs. A bad parameter thus throws inside the handler's try and gives a
             // 400; on the worker it would end as a 500.
             return [filter, options = ParseMessageOptions(parameters)](SqlConnection& db) {
                 return MessagesAnswer(db, filter, options);
             };
         }},
        {"/api/retention",
         [](const DashboardFilter& filter, const QueryParameters& parameters) {
             return [filter, options = ParseRetentionOptions(parameters)](SqlConnection& db) {
                 return RetentionAnswer(db, filter, options, Today());
             };
         }},
        {"/api/compare",
         [](const DashboardFilter& filter, const QueryParameters& parameters) {
             return [filter, options = ParseCompareOptions(parameters)](SqlConnection& db) {
                 return CompareAnswer(db, filter, options);
             };
         }},
        {"/api/live",
         [](const DashboardFilter& filter, const QueryParameters&) {
             // The time is taken when the worker runs this, so waiting for a free worker doesn't
             // make the last hour stale.
             return [filter](SqlConnection& db) { return LiveAnswer(db, filter, NowMillis()); };
         }},
    };
    for (const auto& [path, view] : views) {
        HttpRoute route;
        route.path = path;
        route.methods = {http::verb::get, http::verb::head};
        // As a coroutine, this lambda reads its captures from the closure, not from its own frame,
        // so the route must stay alive until the answer is done.
        route.handle = [this, view = view](HttpRequest& request) -> asio::awaitable<HttpResponse> {
            HttpResponse refusal;
            const auto filter = FilterOf(request, refusal);
            if (!filter) co_return refusal;
            const Caller& caller = CallerOf(request);
            // The last hour is today's: outside the days of a caller kept to others.
            const std::int64_t today = Today();
            // FilterOf has checked only the days that were asked for, while this view looks at the
            // present. A caller whose last day was yesterday passes there with a range of older
            // days and is stopped here.
            if (request.path == "/api/live"
                && ((caller.fromDay && *caller.fromDay > today) || (caller.toDay && *caller.toDay < today))) {
                refusal = JsonError(403, caller.Actor() + " does not show today");
                AddPageHeaders(refusal);
                co_return refusal;
            }
            Work work;
            try {
                // Before any worker is asked, so a request with bad parameters costs no database
                // time.
                work = view(*filter, ParseQuery(request.query));
            } catch (const FilterError& error) {
                refusal = JsonError(400, error.what());
                AddPageHeaders(refusal);
                co_return refusal;
            }
            auto answering =
                Answered<nlohmann::json>(workers_, std::move(work), [game = caller.game](nlohmann::json data) {
                    // The other games' names are not for a caller kept to one.
                    if (game && data.contains("games")) data["games"] = nlohmann::json::array({*game});
                    return JsonResponse(200, Dump(data));
                });
            co_return co_await std::move(answering);
        };
        routes.push_back(std::move(route));
    }

    // How far the roll-ups are: the page polls it while they catch up.
    HttpRoute status;
    status.path = "/api/status";
    status.methods = {http::verb::get, http::verb::head};
    // Reads no filter, so the caller's game and days play no part here.
    status.handle = [this](HttpRequest&) -> asio::awaitable<HttpResponse> {
        auto answering = Answered<nlohmann::json>(
            workers_, [](SqlConnection& db) { return StatusAnswer(db); },
            [this](nlohmann::json data) {
                // The field is missing when backups are off or unknown; when they are on but none
                // has succeeded yet, it is there with nulls.
                if (backups_ != nullptr && backups_->BackupsOn()) data["backup"] = BackupStatus(*backups_);
                return JsonResponse(200, Dump(data));
            });
        co_return co_await std::move(answering);
    };
    routes.push_back(std::move(status));

    const std::pair<const char*, ExportFormat> exports[] = {
        {"/export.csv", ExportFormat::Csv},
        {"/export.ndjson", ExportFormat::Ndjson},
    };
    for (const auto& [path, format] : exports) {
        HttpRoute route;
        route.path = path;
        // No HEAD, unlike the views: each request writes a whole file and an audit entry.
        route.methods = {http::verb::get};
        route.handle = [this, format = format](HttpRequest& request) -> asio::awaitable<HttpResponse> {
            HttpResponse refusal;
            const auto filter = FilterOf(request, refusal);
            if (!filter) co_return refusal;
            // Written, then noted in the audit log, then sent: no export goes unnoted.
            std::optional<ExportFile> written;
            // The response made here is an empty placeholder; what counts is that written is
            // filled. It may be captured by reference, since this coroutine waits for the answer
            // and keeps it alive.
            auto answering = Answered<ExportFile>(
                workers_, [format, filter = *filter](SqlConnection& db) { return WriteExportFile(db, filter, format); },
                [&written](ExportFile file) {
                    written = std::move(file);
                    return HttpResponse{};
                });
            HttpResponse response = co_await std::move(answering);
            // The export failed: the error response goes out, and no entry is made.
            if (!written) co_return response;
            // Made here, where the request is at hand. For version 1.4 as CSV with 1200 rows the
            // two days are followed by ", version 1.4, CSV, 1200 rows"; without a version that
            // part drops out.
            AuditEntry entry = AuditOf(
                CallerOf(request), "export", filter->game.empty() ? "(plain path)" : filter->game,
                DayText(filter->fromDay) + " to " + DayText(filter->toDay)
                    + (filter->version ? ", version " + *filter->version : "") + ", "
                    + (format == ExportFormat::Csv ? "CSV, " : "NDJSON, ") + std::to_string(written->rows) + " rows");
            // A second trip, to the team's database, where the audit log is written. The file goes
            // through the work and comes back only after Audit has returned; if Audit throws, the
            // client gets an error and not the export.
            auto noting = Answered<ExportFile>(
                team_,
                [entry, written = std::move(*written)](SqlConnection& db) {
                    Audit(db, entry);
                    return written;
                },
                [format, filter = *filter](ExportFile file) {
                    return ExportResponse(std::move(file), filter, format);
                });
            co_return co_await std::move(noting);
        };
        routes.push_back(std::move(route));
    }
    // The vector these calls return lives until its loop ends, so its routes can be moved out. The
    // writers may be null here.
    for (HttpRoute& route : StudioRoutes(workers_, writers_.get())) routes.push_back(std::move(route));
    for (HttpRoute& route : teamService_.Routes()) routes.push_back(std::move(route));
    return routes;
}

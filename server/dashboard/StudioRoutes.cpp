/*
 * Builds the routes for markers, notes, digests and alert settings. A handler checks what was
 * sent, packs the values it needs into a Work, and Run has a worker carry that out with a database
 * connection and makes the outcome or the exception an HTTP answer. Reads go to readers and
 * changes to writers; where writers is null, Run refuses the changes. The handlers keep a
 * reference or pointer to the workers, so these must outlive the routes.
 */
#include "StudioRoutes.h"

#include "DashboardService.h"
#include "Export.h"
#include "Filter.h"
#include "Log.h"
#include "Notes.h"
#include "alerts/AlertStore.h"
#include "alerts/Digest.h"
#include "Clock.h"

#include <charconv>

using nlohmann::json;

namespace {

// A setting is a small JSON object.
constexpr std::size_t kMaxSettingBody = 16 * 1024;

// What a worker makes: a status and its JSON.
struct Outcome {
    unsigned status = 200;
    json body;
};
using Work = std::function<Outcome(SqlConnection&)>;

// Run's answers and the early refusals both come through here, so they share the same headers.
HttpResponse JsonAnswer(unsigned status, const json& body)
{
    HttpResponse response;
    response.status = status;
    // Text that is not valid UTF-8 gets replacement characters; by default dump would throw on it,
    // and the whole answer would be lost.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    response.contentType = "application/json; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    AddPageHeaders(response);
    return response;
}

HttpResponse Refused(unsigned status, const std::string& message)
{
    // The inner braces make a JSON object with one member: {"error": "no such note"}, for example.
    return JsonAnswer(status, {{"error", message}});
}

// The work's answer; a mistake in what was sent is 400, a conflict 409, a database away 503.
asio::awaitable<HttpResponse> Run(QueryWorkers* workers, Work work)
{
    // Writers may be null, readers are passed by address and are not. This comes after the
    // handler's own checks, so a bad body gets its 400 or 415 even on a server that only reads.
    if (workers == nullptr) {
        co_return Refused(503,
                          "this dashboard only reads: notes and alerts are set on a server that stores the "
                          "reports");
    }
    // Errors about what was sent are turned into an Outcome inside the work itself. What still
    // comes out of the co_await below is a database failure or something unexpected.
    Work guarded = [work = std::move(work)](SqlConnection& db) -> Outcome {
        try {
            return work(db);
        } catch (const FilterError& error) {
            return {400, {{"error", error.what()}}};
        } catch (const AlertConfigError& error) {
            return {400, {{"error", error.what()}}};
        } catch (const AlertConflict& error) {
            return {409, {{"error", error.what()}}};
        }
    };
    auto running = OnWorker<Outcome>(*workers, std::move(guarded));
    HttpResponse response;
    try {
        Outcome outcome = co_await std::move(running);
        response = JsonAnswer(outcome.status, outcome.body);
    } catch (const DatabaseError&) {
        response = Refused(503, "the database is unavailable; try again");
        response.headers.emplace_back("Retry-After", "10");
    } catch (const std::exception& error) {
        // The details go to the log only; the browser gets a fixed sentence.
        LogLine(LogLevel::Error, std::string("dashboard: ") + error.what());
        response = Refused(500, "the answer could not be made");
    }
    co_return response;
}

std::string Parameter(const HttpRequest& request, const std::string& name)
{
    // A missing parameter and an empty one both give an empty string, so callers cannot tell them
    // apart. They also catch FilterError around this call and answer 400.
    const auto parameters = ParseQuery(request.query);
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

// Changes come as JSON: a form of another site cannot send that without the browser
// asking first, which this server never allows.
bool IsJson(const HttpRequest& request)
{
    // "application/json; charset=utf-8" is cut to "application/json"; without a semicolon find
    // gives npos and the whole text stays. The comparison is exact, capitals included.
    const std::string type = request.contentType.substr(0, request.contentType.find(';'));
    return type == "application/json";
}

// The handlers are coroutine lambdas: after a suspension they still read their captures from the
// lambda object in route.handle, and the request by reference. Both must therefore live until the
// answer is made. A maxBody of 0 is given to the routes that take no body.
HttpRoute Route(std::string path, std::vector<http::verb> methods, std::size_t maxBody,
                std::function<asio::awaitable<HttpResponse>(HttpRequest&)> handle)
{
    HttpRoute route;
    route.path = std::move(path);
    route.methods = std::move(methods);
    route.maxBody = maxBody;
    route.handle = std::move(handle);
    return route;
}

// One kind of setting: PUT with its JSON sets it (by its name), DELETE ?key= removes it.
HttpRoute SettingRoute(const std::string& path, const std::string& key, QueryWorkers* writers,
                       std::function<void(SqlConnection&, const json&)> put,
                       std::function<void(SqlConnection&, const std::string&)> remove)
{
    // The capture by value copies key, put and remove, though key came in as a reference, so the
    // handler does not depend on the caller's strings.
    return Route(path, {http::verb::put, http::verb::delete_}, kMaxSettingBody,
                 [=](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                     Work work;
                     if (request.method == http::verb::put) {
                         if (!IsJson(request)) co_return Refused(415, "send the setting as application/json");
                         // With false as the third argument, parse does not throw on bad JSON but
                         // gives a discarded value, tested next.
                         const json value = json::parse(request.body, nullptr, false);
                         if (value.is_discarded()) co_return Refused(400, "the body is no JSON");
                         // put and value are copied into the work, which runs on a worker. Whether
                         // the JSON makes a proper setting is found out there: an AlertConfigError
                         // from put becomes 400 and an AlertConflict 409 in Run.
                         work = [put, value](SqlConnection& db) -> Outcome {
                             put(db, value);
                             return {200, {{"saved", true}}};
                         };
                     } else {
                         // The parameter is read before the work is made, as its FilterError must
                         // be answered here, outside Run.
                         std::string name;
                         try {
                             name = Parameter(request, key);
                         } catch (const FilterError& error) {
                             co_return Refused(400, error.what());
                         }
                         // remove reports nothing back, so the answer is the same whether or not
                         // there was a setting of that name.
                         work = [remove, name](SqlConnection& db) -> Outcome {
                             remove(db, name);
                             return {200, {{"deleted", true}}};
                         };
                     }
                     auto running = Run(writers, std::move(work));
                     co_return co_await std::move(running);
                 });
}

// Expects an object with "versions" (each with day and version) and "notes" (each with day and
// text), and puts both into one table.
std::string MarkersCsv(const json& markers)
{
    std::string csv = "day,kind,text\r\n";
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    for (const json& version : markers["versions"]) rows.emplace_back(version["day"], "version", version["version"]);
    for (const json& note : markers["notes"]) rows.emplace_back(note["day"], "note", note["text"]);
    // Days are compared as text, which is also date order for YYYY-MM-DD. The sort is stable, so
    // on the same day versions come before notes, and each kind keeps its own order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    // kind is one of two fixed words, while text is free and may hold commas or quotes, so it goes
    // through CsvField.
    for (const auto& [day, kind, text] : rows) csv += day + "," + kind + "," + CsvField(text) + "\r\n";
    return csv;
}

// The markers of the asked range as JSON, or the refusal; filter: the range asked for.
asio::awaitable<HttpResponse> Markers(QueryWorkers& readers, const std::string& query, DashboardFilter& filter)
{
    try {
        // When ParseFilter throws, filter keeps its old value. As query and filter are references
        // held by a coroutine, the caller must keep both alive until it has awaited the answer.
        filter = ParseFilter(query, Today());
    } catch (const FilterError& error) {
        co_return Refused(400, error.what());
    }
    // The work gets its own copy of filter, so the worker does not share the caller's.
    auto running = Run(&readers, [filter](SqlConnection& db) -> Outcome { return {200, MarkersAnswer(db, filter)}; });
    co_return co_await std::move(running);
}

}  // namespace

// The order of the routes follows no rule that the handlers rely on; each is complete in itself.
// readers is needed, writers may be null.
std::vector<HttpRoute> StudioRoutes(QueryWorkers& readers, QueryWorkers* writers)
{
    std::vector<HttpRoute> routes;
    routes.push_back(Route("/api/markers", {http::verb::get, http::verb::head}, 0,
                           [&readers](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                               DashboardFilter filter;
                               co_return co_await Markers(readers, request.query, filter);
                           }));
    routes.push_back(Route("/export-markers.csv", {http::verb::get}, 0,
                           [&readers](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                               DashboardFilter filter;
                               // The table is made from the same JSON answer that /api/markers
                               // gives, so both show the same markers for the same query.
                               HttpResponse response = co_await Markers(readers, request.query, filter);
                               // A refusal is passed on as it is, in JSON and with its own status,
                               // rather than as a file.
                               if (response.status != 200) co_return response;
                               HttpResponse csv;
                               csv.body = MarkersCsv(json::parse(response.body));
                               csv.contentType = "text/csv; charset=utf-8";
                               // Markers has filled filter by now, so the name carries the range
                               // that ParseFilter settled on, not the raw query.
                               csv.headers.emplace_back("Content-Disposition",
                                                        "attachment; filename=\"markers-" + DayText(filter.fromDay)
                                                            + "-to-" + DayText(filter.toDay) + ".csv\"");
                               // This is a new response, not the JSON one, so it needs the header
                               // against caching and the page headers again.
                               csv.headers.emplace_back("Cache-Control", "no-store");
                               AddPageHeaders(csv);
                               co_return csv;
                           }));
    routes.push_back(Route("/api/notes", {http::verb::post, http::verb::delete_}, kMaxSettingBody,
                           [writers](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                               Work work;
                               if (request.method == http::verb::post) {
                                   if (!IsJson(request)) co_return Refused(415, "send the note as application/json");
                                   Note note;
                                   // The note is parsed before any work is queued, so a bad one is
                                   // refused without a database connection.
                                   try {
                                       note = ParseNote(request.body);
                                   } catch (const FilterError& error) {
                                       co_return Refused(400, error.what());
                                   }
                                   work = [note](SqlConnection& db) -> Outcome {
                                       // The time is taken on the worker, when the note is stored,
                                       // not when the request came in. The answer is 201 with the
                                       // new note's id.
                                       return {201, {{"id", AddNote(db, note, NowMillis())}}};
                                   };
                               } else {
                                   std::int64_t id = 0;
                                   std::string text;
                                   try {
                                       text = Parameter(request, "id");
                                   } catch (const FilterError& error) {
                                       co_return Refused(400, error.what());
                                   }
                                   const auto [end, error] =
                                       std::from_chars(text.data(), text.data() + text.size(), id);
                                   // The whole text must be the number: "12x" leaves end at the x,
                                   // an empty text has no digits, and one too large for 64 bits
                                   // sets error. A missing id ends up here as well, as an empty
                                   // text.
                                   if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                                       co_return Refused(400, "id expects a note's number");
                                   }
                                   work = [id](SqlConnection& db) -> Outcome {
                                       // Unlike the alert settings, a delete that finds nothing is
                                       // told apart, with 404.
                                       if (!DeleteNote(db, id)) return {404, {{"error", "no such note"}}};
                                       return {200, {{"deleted", true}}};
                                   };
                               }
                               auto running = Run(writers, std::move(work));
                               co_return co_await std::move(running);
                           }));
    routes.push_back(Route("/api/digest", {http::verb::get, http::verb::head}, 0,
                           [&readers](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                               std::string game;
                               // Without a week parameter the digest is for the week before this
                               // one. Days are plain numbers: if WeekOf gives 700 for today, week
                               // is 693.
                               std::int64_t week = WeekOf(Today()) - 7;
                               try {
                                   // The query goes through the same parser as the markers', so a
                                   // bad filter is refused here too, but only its game is used.
                                   const DashboardFilter filter = ParseFilter(request.query, Today());
                                   game = filter.game;
                                   const std::string asked = Parameter(request, "week");
                                   if (!asked.empty()) {
                                       const auto day = ParseDay(asked);
                                       // Thrown to reach the catch just below, so a bad week is
                                       // answered with 400 like the other mistakes in the query.
                                       if (!day) throw FilterError("week expects a date (YYYY-MM-DD)");
                                       week = WeekOf(*day);
                                   }
                               } catch (const FilterError& error) {
                                   co_return Refused(400, error.what());
                               }
                               // game and week are copied into the work. Today is asked again on
                               // the worker, so around midnight it may be a day later than the one
                               // used above.
                               auto running = Run(&readers, [game, week](SqlConnection& db) -> Outcome {
                                   return {200, DigestAnswer(db, game, week, Today())};
                               });
                               co_return co_await std::move(running);
                           }));
    routes.push_back(
        Route("/api/alerts", {http::verb::get, http::verb::head}, 0,
              [&readers](HttpRequest&) -> asio::awaitable<HttpResponse> {
                  // The request is not looked at: this answer takes no parameters.
                  auto running = Run(&readers, [](SqlConnection& db) -> Outcome { return {200, AlertsAnswer(db)}; });
                  co_return co_await std::move(running);
              }));
    // For the three settings, the path, the parameter that names one for DELETE and the two
    // database calls are all that differ. The parse functions run inside put, on the worker, where
    // Run can turn their errors into answers.
    routes.push_back(SettingRoute(
        "/api/alerts/receivers", "name", writers,
        [](SqlConnection& db, const json& value) { PutReceiver(db, ParseReceiver(value)); },
        [](SqlConnection& db, const std::string& name) { DeleteReceiver(db, name); }));
    routes.push_back(SettingRoute(
        "/api/alerts/rules", "name", writers,
        [](SqlConnection& db, const json& value) { PutRule(db, ParseRule(value)); },
        [](SqlConnection& db, const std::string& name) { DeleteRule(db, name); }));
    // A digest is named by its game rather than by a name of its own, and PutDigest also gets the
    // current time, read on the worker.
    routes.push_back(SettingRoute(
        "/api/alerts/digests", "game", writers,
        [](SqlConnection& db, const json& value) { PutDigest(db, ParseDigest(value), NowMillis()); },
        [](SqlConnection& db, const std::string& game) { DeleteDigest(db, game); }));
    return routes;
}

#include "IngestService.h"

#include "Clock.h"
#include "Log.h"
#include "Report.h"
#include "ReportBody.h"
#include "privacy/KeyedBody.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace {

// Hands the item to the writer and resumes, on this coroutine's own executor, once the
// writer knows whether it is durable. (References and named awaitables only: see
// HttpServer.h on GCC 12 and co_await.)
template <class Item> asio::awaitable<bool> StoreDurably(GroupCommit& store, Item& item)
{
    const auto executor = co_await asio::this_coro::executor;
    auto initiate = [&store, &item, &executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Runs on a network thread (GroupCommit's Deliver): resume there, on our strand.
        store.Submit(std::move(item), [shared, executor](bool stored) {
            asio::dispatch(executor, [shared, stored] { (*shared)(stored); });
        });
    };
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
    const bool stored = co_await std::move(waiting);
    co_return stored;
}

// The report route of one game ('' for the plain path).
HttpRoute ReportRoute(const Settings& settings, Metrics& metrics, GroupCommit* store, const MachineKey* key,
                      const std::string& game)
{
    HttpRoute ingest;
    ingest.path = settings.ingestPath;
    if (!game.empty()) {
        if (ingest.path.ends_with('/')) ingest.path.pop_back();
        ingest.path += "/" + game;
    }
    ingest.methods = {http::verb::post};
    ingest.maxBody = settings.maxBody;
    ingest.tooLarge = [&metrics, max = settings.maxBody] {
        metrics.ReportRejected("too_large");
        LogLine(LogLevel::Warning, "refused a report (too_large): body over " + Counted(max, "byte", "bytes"));
    };
    ingest.answered = [&metrics](std::chrono::steady_clock::duration took) { metrics.ObserveReportRequest(took); };
    ingest.handle = [&metrics, store, key, game](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        const std::int64_t now = NowMillis();
        ParsedBody parsed = ParseReportBody(request.body);
        if (parsed.error) {
            const BodyError& error = *parsed.error;
            metrics.ReportRejected(error.reason);
            LogLine(LogLevel::Warning,
                    "rejected a report (" + error.reason + "): " + error.detail + "; "
                        + Counted(request.body.size(), "byte", "bytes") + " kept in rejects");
            if (store != nullptr) {
                // A refused body is kept too, without the plain hash it may hold.
                Reject reject{now, error.reason, error.detail,
                              key != nullptr ? WithKeyedHexRuns(request.body, *key) : request.body};
                auto storing = StoreDurably(*store, reject);
                if (!co_await std::move(storing)) LogLine(LogLevel::Error, "the rejected report could not be kept");
            }
            co_return PlainResponse(400, "rejected: " + error.detail + "\n");
        }
        Report report = MakeReport(parsed.fields, std::move(request.body), now);
        report.game = game;
        if (store == nullptr) co_return PlainResponse(200, "received, not stored\n");
        if (key != nullptr) KeyReport(report, *key);
        auto storing = StoreDurably(*store, report);
        if (co_await std::move(storing)) {
            metrics.ReportStored();
            co_return PlainResponse(200, "stored\n");
        }
        metrics.ReportRejected("not_stored");
        HttpResponse response = PlainResponse(503, "not stored, try again later\n");
        response.headers.emplace_back("Retry-After", "10");
        co_return response;
    };
    return ingest;
}

}  // namespace

std::vector<HttpRoute> IngestRoutes(const Settings& settings, Metrics& metrics, GroupCommit* store,
                                    const MachineKey* key)
{
    std::vector<HttpRoute> routes;
    routes.push_back(ReportRoute(settings, metrics, store, key, ""));
    for (const std::string& game : settings.games) routes.push_back(ReportRoute(settings, metrics, store, key, game));

    HttpRoute health;
    health.path = "/healthz";
    health.methods = {http::verb::get, http::verb::head};
    health.handle = [store](HttpRequest&) -> asio::awaitable<HttpResponse> {
        if (store == nullptr || store->Healthy()) co_return PlainResponse(200, "ok\n");
        co_return PlainResponse(503, "database unavailable\n");
    };
    routes.push_back(std::move(health));

    HttpRoute metricsPage;
    metricsPage.path = "/metrics";
    metricsPage.methods = {http::verb::get, http::verb::head};
    metricsPage.handle = [&metrics](HttpRequest&) -> asio::awaitable<HttpResponse> {
        HttpResponse response = PlainResponse(200, metrics.Text());
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        co_return response;
    };
    routes.push_back(std::move(metricsPage));
    return routes;
}

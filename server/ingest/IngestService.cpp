#include "IngestService.h"

#include "Clock.h"
#include "Log.h"
#include "Report.h"
#include "ReportBody.h"
#include "privacy/KeyedBody.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace {

enum class Outcome {
    Stored,
    Failed,  // the database refused it: not stored
    Withdrawn,  // no writer took it in time: not stored
    Unknown,  // its batch was still being stored when the time was up
};

// Hands the item to the writer and resumes, on this coroutine's own executor, once the
// writer knows whether it is durable, or once limit has passed. (References and named
// awaitables only: see HttpServer.h on GCC 12 and co_await.)
template <class Item>
asio::awaitable<Outcome> StoreDurably(GroupCommit& store, Item& item, std::chrono::milliseconds limit)
{
    const auto executor = co_await asio::this_coro::executor;
    auto initiate = [&store, &item, &executor, limit](auto handler) {
        // The first of the writer's word and the time limit resumes the request; both run
        // on the request's executor, one after the other.
        struct Waiting {
            decltype(handler) resume;
            asio::steady_timer timer;
            std::shared_ptr<GroupCommit::Ticket> ticket;
            bool done = false;
            void Finish(Outcome outcome)
            {
                if (std::exchange(done, true)) return;
                timer.cancel();
                resume(outcome);
            }
        };
        auto waiting =
            std::make_shared<Waiting>(Waiting{std::move(handler), asio::steady_timer(executor, limit), nullptr, false});
        // Runs on a network thread (GroupCommit's Deliver): resume there, on our executor.
        waiting->ticket = store.Submit(std::move(item), [waiting, executor](bool stored) {
            asio::dispatch(executor,
                           [waiting, stored] { waiting->Finish(stored ? Outcome::Stored : Outcome::Failed); });
        });
        waiting->timer.async_wait([waiting](const boost::system::error_code& error) {
            if (error) return;
            waiting->Finish(waiting->ticket->Withdraw() ? Outcome::Withdrawn : Outcome::Unknown);
        });
    };
    auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate, asio::use_awaitable);
    const Outcome outcome = co_await std::move(waiting);
    co_return outcome;
}

// 503 with Retry-After: the plug-in drops the report; another client may try again.
HttpResponse NotStored(const std::string& text)
{
    HttpResponse response = PlainResponse(503, text);
    response.headers.emplace_back("Retry-After", "10");
    return response;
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
    ingest.handle = [&metrics, store, key, game,
                     limit = settings.storeTimeout](HttpRequest& request) -> asio::awaitable<HttpResponse> {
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
                auto storing = StoreDurably(*store, reject, limit);
                if (co_await std::move(storing) != Outcome::Stored)
                    LogLine(LogLevel::Error, "the rejected report could not be kept");
            }
            co_return PlainResponse(400, "rejected: " + error.detail + "\n");
        }
        Report report = MakeReport(parsed.fields, std::move(request.body), now);
        report.game = game;
        if (store == nullptr) co_return PlainResponse(200, "received, not stored\n");
        if (key != nullptr) KeyReport(report, *key);
        auto storing = StoreDurably(*store, report, limit);
        switch (co_await std::move(storing)) {
        case Outcome::Stored: metrics.ReportStored(); co_return PlainResponse(200, "stored\n");
        case Outcome::Failed:
            metrics.ReportRejected("not_stored");
            co_return NotStored("not stored, try again later\n");
        case Outcome::Withdrawn:
            metrics.ReportRejected("store_timeout");
            LogLine(LogLevel::Warning,
                    "a report waited " + std::to_string(limit.count())
                        + " ms for the database: not stored, answered 503");
            co_return NotStored("not stored, the database is slow: try again later\n");
        case Outcome::Unknown: break;
        }
        // Its batch may yet commit: never 200 without knowing it is durable.
        metrics.ReportRejected("store_timeout");
        LogLine(LogLevel::Warning,
                "a report's batch took over " + std::to_string(limit.count())
                    + " ms to store: answered 503 (the report may be stored when the database answers)");
        co_return NotStored("not confirmed as stored in time: try again later\n");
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

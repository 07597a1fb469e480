/*
 * Records HTTP requests and answers each with 200 OK. The accepting thread moves every connection
 * into a new thread that runs Exchange: read, record, wait out the delay, answer, close. While the
 * server runs, one mutex guards the reports, the closed count, the stopping flag and the thread
 * list. One condition variable wakes both the waiting tests and the delayed exchanges.
 */
#include "ReportServer.h"

#include "RequestReader.h"
#include "ServerSteps.h"

ReportServer::ReportServer(std::chrono::milliseconds answerDelay)
    : answerDelay(answerDelay), server([this](UniqueSocket& connection) {
          std::lock_guard guard(lock);
          // mutable is needed for the thread to move the socket it owns on into Exchange.
          exchanges.emplace_back([this, owned = std::move(connection)]() mutable { Exchange(std::move(owned)); });
      })
{}

ReportServer::~ReportServer()
{
    {
        // Set under the lock, so that an exchange about to sleep can't miss the change; those
        // already waiting cut their delay short.
        std::lock_guard guard(lock);
        stopping = true;
    }
    changed.notify_all();
    server.Stop();  // no exchange starts after this
    for (std::thread& exchange : exchanges) exchange.join();
}

std::string ReportServer::Url(const std::string& path) const
{
    return server.Url(path);
}

std::vector<ReceivedReport> ReportServer::Reports() const
{
    std::lock_guard guard(lock);
    return reports;
}

bool ReportServer::WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return reports.size() >= count; });
}

bool ReportServer::WaitForClosedExchanges(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return closedExchanges >= count; });
}

void ReportServer::Exchange(UniqueSocket connection)
{
    SetReceiveTimeout(connection.get(), std::chrono::seconds(5));
    ReceivedRequest request;
    // An incomplete request is neither recorded nor counted as a closed exchange.
    if (!ReadHttpRequest(connection.get(), request)) return;
    {
        std::unique_lock guard(lock);
        reports.push_back({std::move(request.requestLine), std::move(request.body), std::chrono::steady_clock::now()});
        changed.notify_all();
        // The wait releases the lock, so other exchanges can record their reports during the
        // delay.
        changed.wait_for(guard, answerDelay, [&] { return stopping; });
    }
    SendText(connection.get(), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The client still sends its two bytes after the body.
    CloseGently(connection.get());
    connection.reset();
    std::lock_guard guard(lock);
    ++closedExchanges;
    changed.notify_all();
}

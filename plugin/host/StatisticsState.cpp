/*
 * Guards the server URL and the windowed text with one mutex; the three const texts need no lock,
 * since nothing writes them after construction.
 */
#include "StatisticsState.h"

#include <utility>

StatisticsState::StatisticsState(std::string serverUrl, std::string chapter, std::string language, std::string version)
    : chapter(std::move(chapter)), language(std::move(language)), version(std::move(version)),
      serverUrl(std::move(serverUrl))
{}

std::string StatisticsState::ServerUrl() const
{
    // The returned copy is complete before the guard is destroyed, so a worker can't read a
    // half-written string.
    std::lock_guard guard(lock);
    return serverUrl;
}

void StatisticsState::SetServerUrl(std::string url)
{
    std::lock_guard guard(lock);
    serverUrl = std::move(url);
}

std::string StatisticsState::Windowed() const
{
    std::lock_guard guard(lock);
    return windowed;
}

void StatisticsState::SetWindowed(std::string text)
{
    std::lock_guard guard(lock);
    windowed = std::move(text);
}

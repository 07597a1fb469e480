#pragma once
#include "StatisticsState.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

// What a new worker thread receives; the thread owns it from its start.
struct ThreadParams {
    std::shared_ptr<StatisticsState> statistics;
    std::string message;  // empty for the repeat thread
    // The game's windowed mode as the object knew it when the report was started, so
    // that a later Send can't change an earlier report.
    std::string windowed;
    // The repeat thread's number (StatisticsState::repeatGeneration); unused by a send.
    std::uint32_t generation = 0;
    // The reference on this library that StartWorker takes for the thread before the
    // thread exists, and that the thread drops as it ends (FreeLibraryAndExitThread), so
    // the engine may unload the plug-in while a worker still runs.
    HMODULE module = nullptr;
};

// Builds one report and posts it: over TLS for an https URL, else over plain HTTP. Nothing
// escapes; a report that can't be made or posted is dropped.
void PostReport(std::unique_ptr<ThreadParams> params) noexcept;

// PostReport, and then the thread drops its reference on the library.
DWORD WINAPI SendThread(LPVOID params);
// Starts a "Tick" report, sleeps the interval, and again while the interval is above 0
// and no later SetRepeat has started another repeat thread.
DWORD WINAPI RepeatThread(LPVOID params);

// Start the threads; false (and nothing started) when the thread can't be had.
bool StartSendThread(std::shared_ptr<StatisticsState> statistics, std::string message);
// The repeat thread takes the next generation number of the object's repeat.
bool StartRepeatThread(std::shared_ptr<StatisticsState> statistics);

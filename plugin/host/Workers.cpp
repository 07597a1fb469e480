// The send and repeat workers. Who owns what, and for how long:
//
// - The engine owns each Statistics object from Create to Destroy. The object and its
//   workers share one StatisticsState: whoever lets go of it last frees it, so Destroy
//   may come while reports are still out, and no worker reads a freed object.
// - A ThreadParams record is made on the script thread for each worker; from the moment
//   CreateThread succeeds the new thread owns it. A send thread drops it as soon as it
//   has what it needs (before the JSON and the post); a repeat thread keeps it.
// - The library is pinned once per worker: StartWorker takes a reference on this module
//   on the script thread, before the thread exists, and the thread drops it as its very
//   last step with FreeLibraryAndExitThread, which never returns into the code it may
//   unmap. So the engine may unload the plug-in while workers run: the code stays
//   mapped until the last of them has ended.
// - No thread is ever joined and no thread handle is kept (CreateThread's is closed at
//   once). The script thread must never wait for the network, and the only place left
//   to join at unload is DllMain, under the loader lock, which an ending thread needs:
//   the join would never return. Each worker ends by itself instead: a send thread when
//   its post is done or has run into the transport's time limits, a repeat thread when
//   it wakes and finds the interval at 0 or below (ClearRepeat and Destroy set it so) or
//   that a later SetRepeat started another repeat thread.
#include "Workers.h"

#include "Handles.h"
#include "HttpClient.h"
#include "HttpsClient.h"
#include "JSONUtils.h"
#include "ReportFields.h"
#include "UrlParser.h"
#include "WorkerThread.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

bool StartWorker(LPTHREAD_START_ROUTINE procedure, std::unique_ptr<ThreadParams> params)
{
    // Taken here, before the thread exists, so there is no moment in which an unload
    // could pull the code from under the new thread.
    UniqueModule pin = PinThisModule();
    if (!pin) {
        return false;
    }
    params->module = pin.get();
    if (!StartWorkerThread(procedure, params.get())) {
        return false;
    }
    // The thread owns both now.
    static_cast<void>(pin.release());
    params.release();
    return true;
}

}  // namespace

void PostReport(std::unique_ptr<ThreadParams> params) noexcept
{
    try {
        StatisticsState& statistics = *params->statistics;
        UrlParser parser(statistics.ServerUrl());
        JSONUtils json;
        const std::string host = parser.GetHost();
        const std::string path = parser.GetPath();
        const bool overTls = parser.IsHttps();
        FieldMap fields = HardwareFields();
        const FieldMap game = GameFields(params->windowed, statistics.chapter, statistics.language, statistics.version);
        // An entry whose key the hardware half already holds keeps that value.
        fields.insert(game.begin(), game.end());
        if (!params->message.empty()) {
            fields.emplace("message", params->message);
        }
        params.reset();  // nothing of the object is needed from here on
        const std::string body = json.MapToJSON(fields);
        if (overTls) {
            HttpsPost(host.c_str(), path.c_str(), body.c_str());
        } else {
            HttpPost(host.c_str(), path.c_str(), body.c_str());
        }
    } catch (...) {
        // A report that can't be made or posted leaves no trace.
    }
}

namespace {

// Whole seconds as milliseconds for Sleep; intervals beyond what a 32-bit millisecond
// count holds sleep that longest time instead of wrapping round to a short one.
DWORD IntervalMilliseconds(std::int32_t seconds)
{
    constexpr std::int32_t longest = 4'294'967;
    return static_cast<DWORD>(std::min(seconds, longest)) * 1000u;
}

void Repeat(std::unique_ptr<ThreadParams> params) noexcept
{
    try {
        StatisticsState& statistics = *params->statistics;
        // The first "Tick" answers the SetRepeat that started this thread; each later one
        // only while this thread is still the object's repeat.
        const auto current = [&] {
            return statistics.repeatSeconds > 0 && statistics.repeatGeneration == params->generation;
        };
        do {
            StartSendThread(params->statistics, "Tick");
            const std::int32_t seconds = statistics.repeatSeconds;
            if (seconds > 0) {
                Sleep(IntervalMilliseconds(seconds));
            }
        } while (current());
    } catch (...) {
        // The repeat ends quietly; the interval keeps its value.
    }
}

}  // namespace

DWORD WINAPI SendThread(LPVOID raw)
{
    auto* params = static_cast<ThreadParams*>(raw);
    HMODULE module = params->module;
    PostReport(std::unique_ptr<ThreadParams>(params));
    // Drops this thread's reference on the library and ends without returning into it.
    FreeLibraryAndExitThread(module, 0);
}

DWORD WINAPI RepeatThread(LPVOID raw)
{
    auto* params = static_cast<ThreadParams*>(raw);
    HMODULE module = params->module;
    Repeat(std::unique_ptr<ThreadParams>(params));
    FreeLibraryAndExitThread(module, 0);
}

bool StartSendThread(std::shared_ptr<StatisticsState> statistics, std::string message)
{
    auto params = std::make_unique<ThreadParams>();
    params->statistics = std::move(statistics);
    params->message = std::move(message);
    params->windowed = params->statistics->Windowed();
    return StartWorker(SendThread, std::move(params));
}

bool StartRepeatThread(std::shared_ptr<StatisticsState> statistics)
{
    auto params = std::make_unique<ThreadParams>();
    params->generation = ++statistics->repeatGeneration;
    params->statistics = std::move(statistics);
    return StartWorker(RepeatThread, std::move(params));
}

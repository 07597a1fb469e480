// Stands in for the game: notes the moment it runs in started.txt beside it, then tells
// the benchmark through a named event and ends.
#include "Handles.h"

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring stamp(path, length);
    stamp.erase(stamp.find_last_of(L'\\') + 1);
    stamp += L"started.txt";
    if (const UniqueFileHandle file(CreateFileW(stamp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        file) {
        DWORD written = 0;
        WriteFile(file.get(), &now.QuadPart, sizeof now.QuadPart, &written, nullptr);
    }
    if (const UniqueKernelHandle started(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"TallyBenchGameStarted")); started) {
        SetEvent(started.get());
    }
    return 0;
}

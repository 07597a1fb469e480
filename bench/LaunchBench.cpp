// Process start to the game's start: the launcher on a later run against a bare program
// that only opens bin\Game.exe. The stand-in game notes the moment it runs and signals.
#include "Benchmarks.h"
#include "Handles.h"
#include "Measure.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Starts program in folder and waits for the game it opens; seconds from the start to
// the game's first step.
double TimeToGame(const std::wstring& folder, const std::wstring& program, HANDLE started)
{
    const std::wstring stamp = folder + L"\\bin\\started.txt";
    DeleteFileW(stamp.c_str());
    ResetEvent(started);
    std::wstring commandLine = L"\"" + folder + L"\\" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const LONGLONG begin = Ticks();
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        throw std::runtime_error("cannot start the program");
    const UniqueKernelHandle thread(process.hThread);
    const UniqueKernelHandle child(process.hProcess);
    const DWORD waited = WaitForSingleObject(started, 120'000);
    WaitForSingleObject(child.get(), 120'000);
    if (waited != WAIT_OBJECT_0) throw std::runtime_error("the game did not start");

    const UniqueFileHandle file(CreateFileW(stamp.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    LONGLONG at = 0;
    DWORD read = 0;
    if (!file || !ReadFile(file.get(), &at, sizeof at, &read, nullptr) || read != sizeof at)
        throw std::runtime_error("the game left no time stamp");
    // Let the game end before the next run.
    Sleep(200);
    return Seconds(at - begin);
}

}  // namespace

void BenchLaunch(const wchar_t* launcherFolder, const wchar_t* bareFolder, int runs)
{
    // A later run: the choice is recorded under the program's own name.
    {
        UniqueRegKey key;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Velmora\\Startgate\\PrivateSettings", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, key.put(), nullptr)
            != ERROR_SUCCESS)
            throw std::runtime_error("cannot write the registry");
        const DWORD one = 1;
        RegSetValueExW(key.get(), L"LanguageSelected", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }

    const UniqueKernelHandle started(CreateEventW(nullptr, TRUE, FALSE, L"TallyBenchGameStarted"));
    std::vector<double> launcher;
    std::vector<double> bare;
    // One of each first, unmeasured: the first start of any program loads more.
    TimeToGame(launcherFolder, L"Startgate.exe", started.get());
    TimeToGame(bareFolder, L"BareShell.exe", started.get());
    for (int i = 0; i < runs; ++i) {
        launcher.push_back(TimeToGame(launcherFolder, L"Startgate.exe", started.get()));
        bare.push_back(TimeToGame(bareFolder, L"BareShell.exe", started.get()));
    }
    const double figure = Median(launcher);
    const double floor = Median(bare);
    Emit("Launcher, later run, start to game", "ms", figure * 1e3, floor * 1e3, figure / floor,
         "bare program that only calls ShellExecuteW", 1.2, static_cast<std::size_t>(runs));
}

#include "SystemInfo.h"

#include "MacHash.h"
#include "OsDescription.h"
#include "ProcessorName.h"
#include "UserLocale.h"
#include "WideToCharConverter.h"

#include <windows.h>

#include <array>
#include <memory>
#include <sstream>

static_assert(sizeof(MEMORYSTATUSEX) == 64, "memory status record");

std::string SystemInfo::GetProcessorName() const
{
    return ReadProcessorName();
}

std::string SystemInfo::GetScreenResolution() const
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    // A stream made now: it groups digits as the process-wide locale does at this moment.
    std::ostringstream text;
    text << width << "x" << height;
    return text.str();
}

std::uint64_t SystemInfo::GetTotalMemory() const
{
    // Send threads ask one at a time: Wine (players on Linux) fills its figures on the
    // first call and hands a thread that asks meanwhile an unfilled record, all zeros.
    // A slim lock: std::mutex would keep a kernel handle from its first contention on.
    static SRWLOCK oneAtATime = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&oneAtATime);
    const std::unique_ptr<SRWLOCK, decltype(&ReleaseSRWLockExclusive)> release(&oneAtATime, ReleaseSRWLockExclusive);
    // Zero should the query ever fail; with the right record length it does not.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatusEx(&status);
    return status.ullTotalPhys;
}

std::string SystemInfo::GetOsLanguage() const
{
    return InstallProcessLocale("");
}

std::string SystemInfo::GetOsDescription() const
{
    std::array<wchar_t, 1000> buffer{};
    if (!DescribeWindowsVersion(buffer.data(), buffer.size())) return {};
    return WideToCharConverter().Convert(buffer.data());
}

std::string SystemInfo::GetMacHash() const
{
    return MacHashOf(FirstAdapterAddress());
}

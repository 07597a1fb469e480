// Building one report: both field maps, their merge and the JSON text, against the bare
// system calls that gather the same facts.
#include "Benchmarks.h"
#include "JSONUtils.h"
#include "Measure.h"
#include "ReportFields.h"

#include <iphlpapi.h>
#include <cpuid.h>

#include <clocale>
#include <vector>

namespace {

// What the probes ask the system, with nothing made of the answers.
void BareProbes()
{
    // Three CPUID leaves of four 4-byte registers fill the 48 bytes of the processor's brand
    // string; leaf 2, for example, asks 0x80000004 and writes brand[8] to brand[11].
    unsigned brand[12] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf)
        __get_cpuid(0x80000002u + leaf, &brand[leaf * 4], &brand[leaf * 4 + 1], &brand[leaf * 4 + 2],
                    &brand[leaf * 4 + 3]);
    volatile int screen = GetSystemMetrics(SM_CXSCREEN) + GetSystemMetrics(SM_CYSCREEN);
    (void)screen;
    MEMORYSTATUSEX memory{};
    // The call fails unless the structure's size is set first.
    memory.dwLength = sizeof memory;
    GlobalMemoryStatusEx(&memory);
    IP_ADAPTER_INFO adapters[16] = {};
    ULONG size = sizeof adapters;
    GetAdaptersInfo(adapters, &size);
    wchar_t locale[LOCALE_NAME_MAX_LENGTH];
    GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
    std::setlocale(LC_ALL, ".ACP");
    OSVERSIONINFOEXA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version));
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    DWORD product = 0;
    // Needs the version numbers that GetVersionExA has just filled in, so it must come after that
    // call.
    GetProductInfo(version.dwMajorVersion, version.dwMinorVersion, 0, 0, &product);
}

std::size_t BuildReport()
{
    FieldMap fields = HardwareFields();
    const FieldMap game = GameFields("1", "4", "en", "1.2");
    fields.insert(game.begin(), game.end());
    fields.emplace("message", "bench");
    return JSONUtils().MapToJSON(fields).size();
}

}  // namespace

void BenchReportBuild()
{
    // One unmeasured pass of each keeps first-call costs out of the medians.
    BuildReport();
    BareProbes();
    constexpr int kRuns = 101;
    std::vector<double> builds;
    std::vector<double> floors;
    // Floor and build alternate, so a change in the machine's load touches both series alike. With
    // 101 runs the median is the 51st sorted time, one that was really measured.
    for (int i = 0; i < kRuns; ++i) {
        LONGLONG start = Ticks();
        BareProbes();
        floors.push_back(Seconds(Ticks() - start));
        start = Ticks();
        BuildReport();
        builds.push_back(Seconds(Ticks() - start));
    }
    const double build = Median(builds);
    const double floor = Median(floors);
    // Seconds become microseconds for print only: 0.0003 s against 0.0002 s gives 300, 200 and a
    // ratio of 1.5.
    Emit("Report build", "us", build * 1e6, floor * 1e6, build / floor, "the probes' bare system calls", 0, kRuns);
}

// tallybench plugin DLL | tallybench launch LAUNCHER_FOLDER BARE_FOLDER RUNS
#include "Benchmarks.h"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>

// Returns 0 after a finished run, 1 when a benchmark throws, and 2 with the usage text when the
// arguments fit neither form; argc counts the program's own name, so "plugin DLL" makes 3.
int wmain(int argc, wchar_t** argv)
{
    try {
        if (argc == 3 && std::wcscmp(argv[1], L"plugin") == 0) {
            char path[MAX_PATH];
            // The plug-in benchmarks take a narrow path; the length -1 has the terminating null
            // converted too.
            WideCharToMultiByte(CP_ACP, 0, argv[2], -1, path, sizeof path, nullptr, nullptr);
            BenchSendCost(path);
            BenchReportBuild();
            BenchThroughput(path);
            return 0;
        }
        if (argc == 5 && std::wcscmp(argv[1], L"launch") == 0) {
            BenchLaunch(argv[2], argv[3], std::wcstol(argv[4], nullptr, 10));
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tallybench: %s\n", error.what());
        return 1;
    }
    std::fputs("usage: tallybench plugin DLL | tallybench launch LAUNCHER_FOLDER BARE_FOLDER RUNS\n", stderr);
    return 2;
}

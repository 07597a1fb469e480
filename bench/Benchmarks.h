#pragma once
// The benchmarks that tallybench runs; each prints its figures with Emit.

// One CallMethod("Send") on the script thread against a bare CreateThread + CloseHandle.
void BenchSendCost(const char* pluginPath);
// HardwareFields + GameFields + merge + MapToJSON against the bare system calls they make.
void BenchReportBuild();
// Reports per second delivered to a loopback server, with 1, 8 and 64 sends in flight,
// against bare threads that post the same body with plain Winsock.
void BenchThroughput(const char* pluginPath);
// Process start to the game's start: the launcher on a later run against a bare program
// that only calls ShellExecuteW the same way. Each folder holds the program and bin\Game.exe.
void BenchLaunch(const wchar_t* launcherFolder, const wchar_t* bareFolder, int runs);

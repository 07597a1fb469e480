/*
 * Binds each operation slot to a Windows or C runtime call; the braces fill the struct by
 * position, so the lambdas have to keep the order in which its members are declared.
 */
#include "SystemOps.h"

#include <shellapi.h>

#include <cstdlib>

CSystemOps CSystemOps::Real()
{
    return {
        [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); },
        [](const wchar_t* path) { DeleteFileW(path); },
        [](const wchar_t* source, const wchar_t* target) { CopyFileW(source, target, FALSE); },
        [](const wchar_t* file, const wchar_t* directory) {
            ShellExecuteW(nullptr, L"open", file, nullptr, directory, SW_SHOWNORMAL);
        },
        [](const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir, size_t dirSize) {
            // Null with size 0 skips the file name and the extension.
            return _wsplitpath_s(path, drive, driveSize, dir, dirSize, nullptr, 0, nullptr, 0) == 0;
        },
    };
}

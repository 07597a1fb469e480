#pragma once
#include <windows.h>

#include <functional>

// The five system operations the start decision and the package swap rest on.
// CSystemOps::Real() gives the Windows calls; a test may replace one of them.
struct CSystemOps {
    // GetModuleFileNameW of the program: fills buffer (size characters) and gives the
    // length, or size when the path was truncated, or 0 on failure.
    std::function<DWORD(wchar_t* buffer, DWORD size)> m_fnModuleFileName;
    std::function<void(const wchar_t* path)> m_fnDeleteFile;
    // Copies, replacing an existing target.
    std::function<void(const wchar_t* source, const wchar_t* target)> m_fnCopyFile;
    // The shell's "open" of file with working directory directory, shown normally.
    std::function<void(const wchar_t* file, const wchar_t* directory)> m_fnShellOpen;
    // Drive and directory of path; false when they do not fit the buffers.
    std::function<bool(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir, size_t dirSize)>
        m_fnSplitPath;

    static CSystemOps Real();
};

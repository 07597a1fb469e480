/*
 * Finds the program's folder through the supplied system operations and builds paths below it,
 * giving nothing when a step fails.
 */
#include "LauncherFolder.h"

#include <cstdlib>

std::optional<std::wstring> LauncherFolder(const CSystemOps& ops)
{
    wchar_t modulePath[MAX_PATH] = {};
    const DWORD length = ops.m_fnModuleFileName(modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::nullopt;
    wchar_t drive[_MAX_DRIVE] = {};
    wchar_t dir[_MAX_DIR] = {};
    if (!ops.m_fnSplitPath(modulePath, drive, _MAX_DRIVE, dir, _MAX_DIR))
        return std::nullopt;
    return std::wstring(drive) + dir;
}

std::optional<std::wstring> LauncherPath(const std::wstring& folder, std::wstring_view tail)
{
    std::wstring path = folder;
    path += tail;
    // MAX_PATH is 260: 259 characters pass and 260 fail, which leaves room for the NUL.
    if (path.size() >= MAX_PATH)
        return std::nullopt;
    return path;
}

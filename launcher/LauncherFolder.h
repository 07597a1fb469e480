#pragma once
#include "SystemOps.h"

#include <optional>
#include <string>
#include <string_view>

// The drive and directory of the launcher's program file, ending in a backslash;
// nothing when the program's path does not fit in MAX_PATH characters, since a
// truncated path may name another folder.
std::optional<std::wstring> LauncherFolder(const CSystemOps& ops);

// folder + tail, or nothing when the result would not fit in MAX_PATH characters
// (with its terminating NUL).
std::optional<std::wstring> LauncherPath(const std::wstring& folder, std::wstring_view tail);

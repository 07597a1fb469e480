#pragma once
#include <string>

// Makes a runtime-library locale the process-wide default, for the rest of the process:
// the runtime library's own (setlocale, all categories: wcstombs converts to its code
// page) and the C++ default that every text stream made afterwards takes (numbers get
// its decimal point and digit grouping). The empty name means the user's default locale.
// Returns the runtime library's name of it, e.g. "German_Germany.1252". Throws
// std::runtime_error when the runtime library has no name for it; both defaults then
// stay as they were. Safe to call from several threads at once.
std::string InstallProcessLocale(const std::string& name);

/*
 * Accepts names by explicit ASCII ranges, so the locale has no say and upper-case letters are
 * refused.
 */
#include "GameName.h"

bool IsGameName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxGameName) return false;
    auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alphanumeric(name.front())) return false;
    for (const char c : name) {
        if (!alphanumeric(c) && c != '-' && c != '_') return false;
    }
    return true;
}

#pragma once
// Reads a report body: one JSON object whose members are all strings, in their order.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Members = std::vector<std::pair<std::string, std::string>>;

std::optional<Members> ParseFlatObject(std::string_view json);

// The value of key, or nothing when the object lacks it.
std::optional<std::string> Member(const Members& members, std::string_view key);

#pragma once
// A game's name: it becomes a path (/collect/NAME) and a query value, so it is kept to
// what needs no escaping anywhere.
#include <cstddef>
#include <string_view>

constexpr std::size_t kMaxGameName = 64;

// 1 to 64 of a-z, 0-9, '-' and '_', starting with a letter or digit.
bool IsGameName(std::string_view name);

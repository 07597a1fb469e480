#pragma once
// The schema, as numbered steps. A database records the steps it has taken in
// schema_migrations; the server takes the missing ones at start. Steps are never edited
// once released: a change is a new step.
#include <span>
#include <string_view>

struct Migration {
    int version;
    std::string_view description;
    std::string_view sqlite;
    std::string_view postgres;
};

std::span<const Migration> Migrations();

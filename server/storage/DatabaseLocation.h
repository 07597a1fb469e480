#pragma once
// Where a database is: an SQLite file name, or a postgresql:// (or postgres://) URL.
#include <string>
#include <string_view>

bool IsPostgresUrl(std::string_view location);

// The URL with any password replaced by "***", for log lines; a file name as it is.
std::string RedactedUrl(std::string_view url);

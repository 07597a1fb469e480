#pragma once
// Where a database is: an SQLite file name, or a postgresql:// (or postgres://) URL.
#include <optional>
#include <string>
#include <string_view>

bool IsPostgresUrl(std::string_view location);

// What makes a postgresql:// URL unusable as written, in words for its user; nothing when
// it is fine. libpq ends the user information at the first '@' or '/' and takes the rest
// for the host, so an '@' or '/' in a password must be percent-encoded (and then so must
// any other '@' in the URL, for the URL to say one thing); a '%' there must begin
// percent-encoding.
std::optional<std::string> UrlMistake(std::string_view url);

// The URL with any password replaced by "***", for log lines; a file name as it is.
std::string RedactedUrl(std::string_view url);

// A message of libpq's about url, without any password of the URL, as written or
// decoded (libpq quotes what it cannot parse).
std::string WithoutPasswords(std::string message, std::string_view url);

// The folder of an SQLite file, when there is no such folder.
std::optional<std::string> MissingFolderOf(const std::string& path);

#pragma once
// Where the collector's reports go: one line per body appended to a file, and a readable
// form on the console, or what the report server would refuse it for.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

class ReportLog {
public:
    // Throws std::runtime_error when the file can't be opened for appending.
    ReportLog(const std::string& path, std::FILE* console);

    // Records one body; safe to call from several connections at once.
    void Record(std::string_view peer, std::string_view requestLine, std::string_view body);
    // A line about something other than a report.
    void Note(std::string_view text);

private:
    std::mutex lock;
    std::ofstream file;
    std::FILE* console;
    std::size_t count = 0;
};

// Valid JSON (a report body) laid out one member or element a line, indented by depth. String bytes from
// 0x80 up are shown as the \u escapes of their Windows-1252 characters, so that the
// console shows the player's text the same on any terminal.
std::string Indented(std::string_view json);

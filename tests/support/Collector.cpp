/*
 * Starts the collector on a port that the system picks and finds that port in what the program
 * prints, with helpers for the file that it writes.
 */
#include "Collector.h"

#include <fstream>
#include <regex>
#include <sstream>

std::string FreshTempFile(const std::string& name)
{
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    const std::string path = std::string(directory) + name;
    DeleteFileA(path.c_str());
    return path;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Port 0 leaves the choice to the system, so runs side by side don't collide.
std::wstring CollectorCommand(const std::string& file)
{
    return CommandLine({WindowsPathFromEnvironment("TALLY_COLLECTOR"), "127.0.0.1", "0", file});
}

std::optional<std::uint16_t> CollectorPort(const ChildProcess& collector, std::chrono::milliseconds timeout)
{
    // Waiting for the line break ensures that the port's digits are all there before they are
    // parsed.
    if (!collector.WaitForOutput("\n", timeout)) return std::nullopt;
    std::smatch match;
    const std::string first = collector.Out();
    if (!std::regex_search(first, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

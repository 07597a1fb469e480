#pragma once
// The collector program (named by TALLY_COLLECTOR) started from a test, and the file
// that it appends the reports to.
#include "ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A path for name in the temporary folder, where no file of that name is left.
std::string FreshTempFile(const std::string& name);
// What the file holds; empty when it can't be read.
std::string ReadWholeFile(const std::string& path);

// The collector's command line: any free port of 127.0.0.1, reports appended to file.
std::wstring CollectorCommand(const std::string& file);
// The port that the collector's first line names once it listens; nothing when it says
// no such thing within timeout.
std::optional<std::uint16_t> CollectorPort(const ChildProcess& collector, std::chrono::milliseconds timeout);

#pragma once
// How long the runs wait for what they check. A report reaches its server within the
// plug-in's limit on the exchange, once its worker has started and probed the machine;
// on a loaded machine that start takes seconds of its own (and the first HTTPS exchange of
// a process loads its TLS libraries), so each wait is the limit and a generous margin.
#include <chrono>
#include <string>

inline constexpr std::chrono::milliseconds kBusyMachineMargin = std::chrono::seconds(60);

// The whole-exchange limit of the library a run loads: the shipped one, or the test
// build with short limits compiled in (TALLY_SHORT_TOTAL_MS comes from the build).
inline std::chrono::milliseconds TotalLimit(const char* pluginVariable)
{
    return std::chrono::milliseconds(std::string(pluginVariable) == "TALLY_PLUGIN" ? 60'000 : TALLY_SHORT_TOTAL_MS);
}

// How long a report sent now may take to reach its server, or a worker to end.
inline std::chrono::milliseconds ReportMayTake(const char* pluginVariable)
{
    return TotalLimit(pluginVariable) + kBusyMachineMargin;
}

#pragma once
// The commands about players' data, run against the database a server is running on:
// machine export|forget answer a player's request for their data or for its erasure;
// expire runs the retention window's pass at once.
#include "Settings.h"

#include <cstdio>
#include <ostream>

// Runs the command; what it found or removed goes to report, an export to out. Returns
// the exit status (1 with the reason in report when it cannot answer).
int RunMachineCommand(const MachineCommand& command, const Settings& settings, std::FILE* out, std::ostream& report);
int RunExpireCommand(const ExpireCommand& command, const Settings& settings, std::ostream& report);

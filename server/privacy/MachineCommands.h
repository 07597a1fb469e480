#pragma once
// tallyserver machine export|forget: a player's request for their data, or for its
// erasure, answered against the database a server is running on.
#include "Settings.h"

#include <cstdio>
#include <ostream>

// Runs the command; what it found or removed goes to report, an export to out. Returns
// the exit status (1 with the reason in report when it cannot answer).
int RunMachineCommand(const MachineCommand& command, const Settings& settings, std::FILE* out, std::ostream& report);

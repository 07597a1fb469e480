#pragma once
// Drives the real tallyserver through a history: its processes, its HTTP routes, its
// commands, its clock (libfaketime, stopped at the time the history says), and after each
// check step compares every dashboard answer with the oracle.
#include "History.h"

#include <string>

namespace history {

// What went wrong, with the step it showed at; empty when every answer was right.
std::string Run(const History& history);

}  // namespace history

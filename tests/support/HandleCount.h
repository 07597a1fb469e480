#pragma once
#include <cstddef>

// The number of kernel handles this process holds, sockets included. Asks the system's
// handle table, because GetProcessHandleCount answers 0 under Wine.
std::size_t OwnHandleCount();

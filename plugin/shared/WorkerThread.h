#pragma once
// Threads of the plug-in that may outlive its unload: the send and repeat workers and the
// name lookups they wait for. Each one holds a reference on this module from before it
// exists and drops it as its very last step (FreeLibraryAndExitThread), so the code stays
// mapped until the last of them has ended.
#include "Handles.h"

#include <windows.h>

#include <cstddef>

// The address space each such thread reserves for its stack, instead of the engine's
// default (usually 1 MiB): a game with hundreds of reports out against a silent server
// would otherwise lose hundreds of MiB of its 32-bit address space. The deepest use
// measured (WorkerStack test: gathering, the locale switch, a post plain and over TLS,
// a name lookup) is about 16 KiB under Wine, whose system calls run on a stack of their
// own; Windows' own DLLs (WinHTTP, TLS, certificate checks) may go deeper there, so the
// reservation leaves sixteen times that.
inline constexpr std::size_t kWorkerStackReservation = 256 * 1024;

// A reference on the module this code is linked into; empty when none could be had.
UniqueModule PinThisModule();

// Starts procedure(argument) on a new thread that reserves kWorkerStackReservation for
// its stack; false when no thread could be made. The thread handle is not kept.
bool StartWorkerThread(LPTHREAD_START_ROUTINE procedure, void* argument);

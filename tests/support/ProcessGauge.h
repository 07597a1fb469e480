#pragma once
// What this process holds: live threads, kernel handles and private bytes.
#include <chrono>
#include <cstddef>
#include <functional>

#include <windows.h>

struct ProcessGauge {
    std::size_t threads = 0;
    std::size_t handles = 0;
    std::size_t privateBytes = 0;
    std::size_t heapInUse = 0;

    static ProcessGauge Now();
};

std::size_t LiveThreads();
// The live threads that began in module (their start address lies in its image): the
// plug-in's own workers, apart from the system's pool threads that linger a while after
// use.
std::size_t ThreadsStartedIn(HMODULE module);
std::size_t PrivateBytes();
// The bytes of heap blocks in use, in every heap of the process: what a leak keeps, apart
// from the pages that a heap keeps committed after a busy moment (its high-water mark).
std::size_t HeapBytesInUse();
// The address space in use: everything reserved or committed, whatever it holds.
std::size_t ReservedBytes();

// Polls condition until it holds or timeout passes; its last answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits until no more threads live than before; false when some still run at timeout.
bool WaitForThreads(std::size_t atMost, std::chrono::milliseconds timeout);

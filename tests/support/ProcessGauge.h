#pragma once
// What this process holds: live threads, kernel handles and private bytes.
#include <chrono>
#include <cstddef>
#include <functional>

struct ProcessGauge {
    std::size_t threads = 0;
    std::size_t handles = 0;
    std::size_t privateBytes = 0;

    static ProcessGauge Now();
};

std::size_t LiveThreads();
std::size_t PrivateBytes();

// Polls condition until it holds or timeout passes; its last answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits until no more threads live than before; false when some still run at timeout.
bool WaitForThreads(std::size_t atMost, std::chrono::milliseconds timeout);

#pragma once
// The check that a run left nothing behind in the process.
#include "ProcessGauge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// Handles may wander a little (Winsock, the thread pool: under emulation a few more of its
// threads linger, 5 handles seen after 2,000 sends); a leak of one per exchange shows far
// beyond this.
inline void ExpectNoHandlesLeft(const ProcessGauge& before, const ProcessGauge& after, const std::string& run)
{
    EXPECT_LE(after.handles, before.handles + std::max<std::size_t>(8, before.handles * 3 / 100))
        << run << ": handles before " << before.handles << ", after " << after.handles;
}

// Handles and private bytes may wander a little (Winsock, the heap); a leak of a handle
// or of a report's memory per exchange shows far beyond this.
inline void ExpectNothingLeft(const ProcessGauge& before, const ProcessGauge& after, const std::string& run)
{
    ExpectNoHandlesLeft(before, after, run);
    EXPECT_LE(after.privateBytes, before.privateBytes + before.privateBytes * 5 / 100)
        << run << ": private bytes before " << before.privateBytes << ", after " << after.privateBytes;
}

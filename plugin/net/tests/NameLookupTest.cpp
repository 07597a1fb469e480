#include "NameLookup.h"
#include "Handles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver that hangs until the test lets it go, as one waiting on a silent DNS server,
// and tells the test which thread it runs on.
UniqueKernelHandle gRelease;
UniqueKernelHandle gHelper;
bool HangingResolver(const std::string&, in_addr& address) noexcept
{
    gHelper.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
    WaitForSingleObject(gRelease.get(), INFINITE);
    address.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

}  // namespace

TEST(NameLookup, FindsTheFirstAddressOrFails)
{
    in_addr address{};
    EXPECT_EQ(LookUpAddress("localhost", 5000, address), LookupResult::Found);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(LookUpAddress("127.0.0.2", 5000, address), LookupResult::Found);
    EXPECT_EQ(address.s_addr, htonl(0x7F000002));
    // A label longer than 63 bytes fails in the resolver itself.
    EXPECT_EQ(LookUpAddress(std::string(64, 'x') + ".invalid", 5000, address), LookupResult::Failed);
    EXPECT_EQ(LookUpAddress("localhost", 0, address), LookupResult::TimedOut) << "no time left, no lookup";
}

TEST(NameLookup, AHangingResolverHoldsOnlyItsHelper)
{
    gRelease.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    in_addr address{};
    address.s_addr = 0x01020304;
    const auto start = Clock::now();
    EXPECT_EQ(LookUpAddress("hangs.example", 400, address, HangingResolver), LookupResult::TimedOut);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(address.s_addr, 0x01020304u) << "a late answer must not reach the caller";
    // The helper still waits in the resolver; let go, it ends on its own.
    ASSERT_TRUE(gHelper);
    EXPECT_EQ(WaitForSingleObject(gHelper.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(gRelease.get());
    EXPECT_EQ(WaitForSingleObject(gHelper.get(), 10'000), static_cast<DWORD>(WAIT_OBJECT_0));
    gHelper.reset();
}

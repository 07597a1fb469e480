#include "Handles.h"
#include "StartLine.h"
#include "UniqueHandle.h"
#include "Winsock.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

// Every close, in order, so that a test sees what was closed and how often.
std::vector<int> closed;
void CloseCounted(int handle)
{
    closed.push_back(handle);
}
using Counted = UniqueHandle<int, CloseCounted, -1>;

int calls = 0;
void CountCall()
{
    ++calls;
}
using CountedCall = UniqueCall<CountCall>;

class UniqueHandleTest : public testing::Test {
protected:
    void SetUp() override
    {
        closed.clear();
        calls = 0;
    }
};

TEST_F(UniqueHandleTest, ClosesWhatItHoldsOnceAtItsEnd)
{
    {
        const Counted empty;
        EXPECT_FALSE(empty);
        EXPECT_EQ(empty.get(), -1);
        const Counted held(7);
        EXPECT_TRUE(held);
        EXPECT_EQ(held.get(), 7);
    }
    EXPECT_EQ(closed, std::vector<int>{7});
}

TEST_F(UniqueHandleTest, MovesOwnershipWithoutClosing)
{
    Counted first(1);
    Counted second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), 1);
    EXPECT_TRUE(closed.empty());

    Counted third(3);
    third = std::move(second);  // third's own handle goes, the moved one stays
    EXPECT_EQ(closed, std::vector<int>{3});
    EXPECT_EQ(third.get(), 1);
    EXPECT_FALSE(second);

    auto& self = third;
    third = std::move(self);
    EXPECT_EQ(third.get(), 1);
    third.reset();
    EXPECT_EQ(closed, (std::vector<int>{3, 1}));
}

TEST_F(UniqueHandleTest, ResetReleaseAndPut)
{
    Counted handle(1);
    handle.reset(2);
    EXPECT_EQ(closed, std::vector<int>{1});
    handle.reset();
    handle.reset();  // holds nothing: nothing to close
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));

    handle.reset(4);
    EXPECT_EQ(handle.release(), 4);
    EXPECT_FALSE(handle);

    handle.reset(5);
    int* out = handle.put();
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(*out, -1);
    *out = 6;  // as a call that hands out a handle writes it
    EXPECT_EQ(handle.get(), 6);
    handle.reset();
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 5, 6}));
}

TEST_F(UniqueHandleTest, EachKindHoldsNothingAsItsCallsFail)
{
    EXPECT_EQ(UniqueKernelHandle().get(), nullptr);
    EXPECT_EQ(UniqueFileHandle().get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(UniqueFileHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(UniqueSocket().get(), INVALID_SOCKET);
    EXPECT_EQ(UniqueRegKey().get(), nullptr);
    EXPECT_EQ(UniqueModule().get(), nullptr);
}

TEST_F(UniqueHandleTest, ARealHandleIsClosed)
{
    HANDLE raw = nullptr;
    {
        const UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(event);
        raw = event.get();
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(raw, &flags));
    }
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(raw, &flags));
}

TEST_F(UniqueHandleTest, ACallIsMadeOnceWhenArmed)
{
    {
        const CountedCall notArmed;
    }
    {
        const CountedCall armed(false);
    }
    EXPECT_EQ(calls, 0);
    {
        CountedCall armed(true);
        CountedCall moved(std::move(armed));
        EXPECT_FALSE(armed);
        EXPECT_TRUE(moved);
    }
    EXPECT_EQ(calls, 1);
    {
        CountedCall released(true);
        released.release();
    }
    EXPECT_EQ(calls, 1);
    CountedCall early(true);
    early.reset();
    early.reset();
    EXPECT_EQ(calls, 2);
}

TEST(StartWinsock, PairsItsStartWithOneCleanup)
{
    {
        const WinsockCleanup winsock = StartWinsock(MAKEWORD(2, 2));
        ASSERT_TRUE(winsock);
        EXPECT_NE(UniqueSocket(socket(AF_INET, SOCK_STREAM, 0)).get(), INVALID_SOCKET);
    }
    // Nothing of ours is left started: one more cleanup finds Winsock not started.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// Starts and clean-ups from several threads at once. Wine counts them without a lock and
// closes every socket of the process when the count reaches 0: a lost count would close
// the socket held here, or leave the count off by the end.
TEST(StartWinsock, StartsAndCleanupsSideBySideKeepTheCount)
{
    WinsockCleanup held = StartWinsock(MAKEWORD(2, 2));
    ASSERT_TRUE(held);
    UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(socket);
    constexpr int kThreads = 4;
    StartLine ready(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ready] {
            ready.ArriveAndWait();
            for (int i = 0; i < 1'000'000; ++i) {
                const WinsockCleanup started = StartWinsock(MAKEWORD(1, 1));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0)
        << "the socket was closed by a clean-up of another thread: " << WSAGetLastError();
    socket.reset();
    held.reset();
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "a start was counted twice, or a clean-up lost";
}

}  // namespace

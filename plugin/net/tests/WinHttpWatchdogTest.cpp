/*
 * Runs WinHttpWatchdog against real WinHTTP session handles, which need no server or network. Run
 * passes the handle to a callable and turns its outcome into an error code, while one time limit
 * spans all runs of the same watchdog. The tests use sleeps to fall on either side of that limit,
 * then ask WinHTTP itself whether a handle survived.
 */
#include "WinHttpWatchdog.h"

#include <gtest/gtest.h>

namespace {

UniqueInternet Session()
{
    return UniqueInternet(
        WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
}

bool StillOpen(HINTERNET handle)
{
    // The value read is irrelevant; the query serves as a probe because it fails on a closed
    // handle.
    DWORD value = 0;
    DWORD size = sizeof value;
    return WinHttpQueryOption(handle, WINHTTP_OPTION_CONNECT_TIMEOUT, &value, &size) != FALSE;
}

}  // namespace

// A call that outlives the time has its handle closed under it, exactly once; no call is
// made after that; a handle idle between calls is left to its owner.
TEST(WinHttpWatchdog, ClosesOnlyTheHandleOfACallInProgress)
{
    UniqueInternet busy = Session();
    UniqueInternet idle = Session();
    ASSERT_TRUE(busy && idle);
    WinHttpWatchdog watchdog(300);

    // Both quick calls use the idle handle well inside the limit: true maps to ERROR_SUCCESS,
    // false to the thread's last error.
    EXPECT_EQ(watchdog.Run(idle, [](HINTERNET) { return true; }), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(watchdog.Run(idle,
                           [](HINTERNET) {
                               SetLastError(ERROR_WINHTTP_CANNOT_CONNECT);
                               return false;
                           }),
              static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
    // Kept apart because Run empties the owner on expiry, and the handle value is needed
    // afterwards to ask whether it was closed.
    const HINTERNET raw = busy.get();
    bool openDuringCall = false;
    EXPECT_EQ(watchdog.Run(busy,
                           [&](HINTERNET h) {
                               openDuringCall = StillOpen(h);
                               // Sleeps well past the limit of 300, so the handle is closed in
                               // mid-call. The callable still returns true, yet Run must report
                               // the timeout.
                               Sleep(800);
                               return true;
                           }),
              static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_TRUE(openDuringCall);
    EXPECT_TRUE(watchdog.Expired());
    EXPECT_FALSE(busy) << "the owner must not close it again";
    EXPECT_FALSE(StillOpen(raw));

    bool called = false;
    EXPECT_EQ(watchdog.Run(idle,
                           [&](HINTERNET) {
                               called = true;
                               return true;
                           }),
              static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_FALSE(called) << "a call after the time was up";
    EXPECT_TRUE(idle);
    EXPECT_TRUE(StillOpen(idle.get()));
}

TEST(WinHttpWatchdog, EndsBeforeItsTimeWithoutClosingAnything)
{
    UniqueInternet session = Session();
    {
        // The inner scope destroys the watchdog long before its 200 are up; the sleep after it
        // then passes the moment when the timer would have fired.
        WinHttpWatchdog watchdog(200);
        EXPECT_EQ(watchdog.Run(session, [](HINTERNET) { return true; }), static_cast<DWORD>(ERROR_SUCCESS));
    }
    Sleep(400);  // a timer left running would fire into a watchdog that is gone
    EXPECT_TRUE(StillOpen(session.get()));
}

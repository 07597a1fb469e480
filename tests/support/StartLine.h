#pragma once
// Lets a number of threads begin a step at the same moment. In place of std::latch: the
// waits of MinGW's libstdc++ 12 check the count without a lock and then sleep on a
// condition variable, so a wake-up that falls between the two is lost and the waiter
// sleeps for ever (seen under emulation, where the gap is wide).
#include <condition_variable>
#include <cstddef>
#include <mutex>

class StartLine {
public:
    explicit StartLine(std::size_t count) : waiting(count) {}
    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;

    void ArriveAndWait()
    {
        std::unique_lock guard(lock);
        if (--waiting == 0) {
            everyone.notify_all();
            return;
        }
        everyone.wait(guard, [this] { return waiting == 0; });
    }

private:
    std::mutex lock;
    std::condition_variable everyone;
    std::size_t waiting;
};

#include "base/brief_lock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Threads that meet on the mutex all the time, briefly and for long, never lose an update.
TEST(BriefLock, ExcludesLikeTheMutexItself) {
    std::mutex mutex;
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::lock_guard lock(lockBriefly(mutex), std::adopt_lock);
                const long seen = counter;
                if ((round + t) % 1000 == 0) {
                    std::this_thread::yield();  // held past the moment of trying
                }
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_TRUE(mutex.try_lock());  // left unlocked
    mutex.unlock();
}

}  // namespace

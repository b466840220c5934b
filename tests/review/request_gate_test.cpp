#include "review/request_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RequestGate, HoldsRequestsUntilTheNamedMomentAndStopsOnRequest) {
    RequestGate gate;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(gate.waitOpen(stop));

    const auto start = std::chrono::steady_clock::now();
    gate.closeUntil(start + milliseconds(150));
    gate.closeUntil(start + milliseconds(10));  // an earlier moment never shortens the pause
    EXPECT_TRUE(gate.waitOpen(stop));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));

    gate.closeUntil(std::chrono::steady_clock::now() + seconds(60));
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(milliseconds(50));
        stop = true;
    });
    EXPECT_FALSE(gate.waitOpen(stop));
    stopper.join();
    EXPECT_FALSE(sleepUnlessStopped(seconds(60), stop));
}

}  // namespace

namespace {

// After a 429 the gate lets no more requests run at once than were still being served.
TEST(RequestGate, LearnsTheProviderLimitFromARefusal) {
    RequestGate gate;
    std::atomic<bool> stop{false};
    EXPECT_EQ(gate.limit(), 0);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(gate.acquire(stop));
    }
    gate.release(true);  // refused while five others were in flight
    EXPECT_EQ(gate.limit(), 5);
    gate.release(true);  // and again: four left
    EXPECT_EQ(gate.limit(), 4);

    // Four are in flight: a fifth waits until one ends.
    std::atomic<bool> fifthStarted{false};
    std::thread fifth([&] { fifthStarted = gate.acquire(stop); });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(fifthStarted.load());
    gate.release(false);
    fifth.join();
    EXPECT_TRUE(fifthStarted.load());

    // A waiting request gives up when the run stops.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(milliseconds(50));
        stop = true;
    });
    EXPECT_FALSE(gate.acquire(stop));
    stopper.join();
}

}  // namespace

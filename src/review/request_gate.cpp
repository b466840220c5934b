/*
 * Holds requests back by time and by number. A caller of acquire() first sleeps out the pause in
 * `openAt`, then polls for a place under the limit learnt from refusals; release() gives the place
 * back and lowers that limit after a refusal. Waiting is done in short sleeps without the mutex,
 * so other workers can extend the pause or free places meanwhile.
 */
#include "review/request_gate.h"

#include <algorithm>
#include <thread>

void RequestGate::closeUntil(std::chrono::steady_clock::time_point until) {
    const std::lock_guard lock(mutex);
    openAt = std::max(openAt, until);
}

bool RequestGate::waitOpen(const std::atomic<bool>& stop) const {
    while (true) {
        std::chrono::steady_clock::time_point until;
        {
            const std::lock_guard lock(mutex);
            until = openAt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (until <= now) {
            return !stop.load();
        }
        // The pause may be extended meanwhile, so the gate is read again after the sleep.
        if (!sleepUnlessStopped(until - now, stop)) {
            return false;
        }
    }
}

bool RequestGate::acquire(const std::atomic<bool>& stop) {
    while (true) {
        if (!waitOpen(stop)) {
            return false;
        }
        {
            const std::lock_guard lock(mutex);
            const auto now = Clock::now();
            // Growth happens only as callers pass here, and restarts the quiet time: after ten
            // idle minutes the limit goes from 4 to 5, not to 14.
            if (learntLimit > 0 && now - lastRefusal >= kQuietBeforeGrowing) {
                ++learntLimit;
                lastRefusal = now;
            }
            // The pause is checked again because closeUntil() may have run since waitOpen() let go
            // of the mutex.
            if (openAt <= now && (learntLimit == 0 || inFlight < learntLimit)) {
                ++inFlight;
                return true;
            }
        }
        if (!sleepUnlessStopped(std::chrono::milliseconds(5), stop)) {
            return false;
        }
    }
}

void RequestGate::release(bool refusedForLoad) {
    const std::lock_guard lock(mutex);
    --inFlight;
    if (refusedForLoad) {
        // The refused request is already subtracted: with 8 in flight, one refusal sets the limit
        // to 7. At least 1 is kept, since 0 would mean no limit.
        const int served = std::max(1, inFlight);
        learntLimit = learntLimit == 0 ? served : std::min(learntLimit, served);
        lastRefusal = Clock::now();
    }
}

int RequestGate::limit() const {
    const std::lock_guard lock(mutex);
    return learntLimit;
}

bool sleepUnlessStopped(std::chrono::steady_clock::duration duration,
                        const std::atomic<bool>& stop) {
    // Short steps: a signal handler may set `stop` but cannot wake a condition variable.
    constexpr auto kStep = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kStep, until - now));
    }
    return false;
}

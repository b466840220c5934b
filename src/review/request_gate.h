#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

// The workers' way to the model. Holds every worker's next request back until a moment the
// provider named, so that a 429 pauses the whole run rather than only the worker that got it;
// and, once the provider has refused a request for the load, allows no more requests at once
// than it was serving then, so that the pool settles at the provider's limit instead of being
// refused again every round. The limit grows by one again after a quiet while.
class RequestGate {
  public:
    using Clock = std::chrono::steady_clock;
    // How long without a 429 before one more request at once is tried.
    static constexpr std::chrono::seconds kQuietBeforeGrowing{60};

    // No request starts before `until`; an earlier moment never shortens a pause.
    void closeUntil(Clock::time_point until);
    // Waits until the gate is open. False when `stop` became true first.
    bool waitOpen(const std::atomic<bool>& stop) const;

    // Waits until the gate is open and a place is free, and takes the place. False when `stop`
    // became true first (no place taken).
    bool acquire(const std::atomic<bool>& stop);
    // Gives back the place of a request that ended. `refusedForLoad`: it was answered 429, so
    // the requests still in flight are as many as the provider serves at once.
    void release(bool refusedForLoad);
    // Requests that may be in flight at once now; 0 means no limit was learnt yet.
    int limit() const;

    // A place taken by acquire() and given back when the object goes.
    class Place {
      public:
        explicit Place(RequestGate& gate) : gate(gate) {}
        ~Place() { gate.release(refusedForLoad); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        bool refusedForLoad = false;  // set when the request was answered 429

      private:
        RequestGate& gate;
    };
    // acquire() as a place that gives itself back; nothing when `stop` became true first.
    std::optional<Place> enter(const std::atomic<bool>& stop) {
        if (!acquire(stop)) {
            return std::nullopt;
        }
        return std::optional<Place>(std::in_place, *this);
    }

  private:
    mutable std::mutex mutex;
    Clock::time_point openAt{};
    int inFlight = 0;
    int learntLimit = 0;  // 0: none
    Clock::time_point lastRefusal{};
};

// Sleeps for `duration` unless `stop` becomes true first; false when it did.
bool sleepUnlessStopped(std::chrono::steady_clock::duration duration,
                        const std::atomic<bool>& stop);

#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/exit_status.h"

// Turns SIGINT and SIGTERM into a request to stop, for as long as the object lives: the first
// signal sets the flag, a second one ends the process at once. A run that has not ended (not
// destroyed the guard) kGraceAfterSignal after the first signal is ended by the guard's
// watchdog thread with the signal's status, whatever it is blocked in. The previous handlers
// come back when the object is destroyed. One object at a time.
class InterruptGuard {
  public:
    static constexpr std::chrono::milliseconds kGraceAfterSignal{5000};

    InterruptGuard();
    ~InterruptGuard();

    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Becomes true at the first signal.
    const std::atomic<bool>& flag() const;
    // The first signal received, 0 while none.
    int signalNumber() const;
    // The conventional status of a process ended by that signal: 128 + its number.
    ExitStatus exitStatus() const { return interruptedBy(signalNumber()); }

  private:
    void watch() const;

    int readFd = -1;  // the watchdog's pipe: the handler writes, the watchdog reads
    int writeFd = -1;
    std::thread watchdog;
};

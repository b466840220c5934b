#pragma once

#include <atomic>

// Turns SIGINT and SIGTERM into a request to stop, for as long as the object lives: the first
// signal sets the flag, a second one ends the process at once. The previous handlers come back
// when the object is destroyed. One object at a time.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();

    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Becomes true at the first signal.
    const std::atomic<bool>& flag() const;
    // The first signal received, 0 while none.
    int signalNumber() const;
    // The conventional status of a process ended by that signal: 128 + its number.
    int exitStatus() const { return 128 + signalNumber(); }
};

#pragma once

#include <algorithm>

// The statuses the program ends with.
enum class ExitStatus : int {
    Success = 0,          // the report was written or uploaded
    Failure = 1,          // a bad setting, a missing folder, an output not delivered, no review
    ArgumentRefused = 2,  // an argument the program does not know
    GateTripped = 2,      // the severity gate found issues
    Interrupted = 128,    // plus the number of the signal that ended the run (130, 143)
};

// The status of a run ended by signal `signalNumber`: 128 + its number.
constexpr ExitStatus interruptedBy(int signalNumber) {
    return static_cast<ExitStatus>(static_cast<int>(ExitStatus::Interrupted) + signalNumber);
}

// Of two statuses, the one that says more went wrong (Failure over Success).
constexpr ExitStatus worseOf(ExitStatus a, ExitStatus b) {
    return static_cast<ExitStatus>(std::max(static_cast<int>(a), static_cast<int>(b)));
}

constexpr int exitCode(ExitStatus status) {
    return static_cast<int>(status);
}

/*
 * Turns the callbacks of a review into text lines that a test can compare. Each event builds its
 * whole line first and passes it to note(), which appends it under the mutex; lines() and clear()
 * take the same mutex, so they may run while workers still report.
 */
#include "support/recorded_events.h"

#include <utility>

std::string outcomeName(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Reviewed:
            return "reviewed";
        case FileOutcome::FromCache:
            return "cached";
        case FileOutcome::Failed:
            return "failed";
        case FileOutcome::TooLarge:
            return "too large";
        case FileOutcome::NotRead:
            return "not read";
        case FileOutcome::HeldBack:
            return "held back";
        case FileOutcome::OverBudget:
            return "over budget";
        case FileOutcome::Planned:
            return "planned";
    }
    // Reached only by a value that none of the cases names.
    return "?";
}

void RecordedEvents::fileFinished(const std::string& path, FileOutcome outcome,
                                  std::string_view error) {
    std::string line = "finish " + path + " " + outcomeName(outcome);
    if (!error.empty()) {
        line.append(" ").append(error);
    }
    note(std::move(line));
}

std::vector<std::string> RecordedEvents::lines() const {
    const std::lock_guard lock(mutex);
    // The copy is made while the lock is held, so the caller can walk it while further events
    // arrive.
    return recorded;
}

void RecordedEvents::clear() {
    const std::lock_guard lock(mutex);
    recorded.clear();
}

void RecordedEvents::note(std::string line) {
    // std::mutex is not recursive, so no caller may hold it already.
    const std::lock_guard lock(mutex);
    recorded.push_back(std::move(line));
}

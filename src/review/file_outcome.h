#pragma once

#include <string_view>

// What became of one file of a run, decided where it happens and carried beside its entry, so
// that every count and every writer reads it here rather than from the entry's text.
enum class FileOutcome {
    Reviewed,   // the model reviewed it in this run
    FromCache,  // its review was stored: nothing was sent
    Failed,     // sent, but the request or its reply failed
    TooLarge,   // over the size limit (and not reviewed in parts): never sent
    NotRead,    // empty, or could not be opened or read: never sent
    HeldBack,  // not sent because the run's model requests had stopped (a refusal, a dead endpoint)
    OverBudget,  // not sent because the run's budget of requests or tokens was spent
    Planned,     // a dry run's file that a run would send: it reaches no report
};

// Whether the entry holds a review (its result has no "error").
constexpr bool holdsReview(FileOutcome outcome) {
    return outcome == FileOutcome::Reviewed || outcome == FileOutcome::FromCache;
}

// Whether the file never reached the model: too large, not read, held back, over the budget or
// only planned.
constexpr bool neverSent(FileOutcome outcome) {
    return outcome == FileOutcome::TooLarge || outcome == FileOutcome::NotRead ||
           outcome == FileOutcome::HeldBack || outcome == FileOutcome::OverBudget ||
           outcome == FileOutcome::Planned;
}

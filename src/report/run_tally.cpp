/*
 * Sums up a run entry by entry: issues by severity, those the filter counts, and how the files
 * fared. prepareView() works out one entry's share without changing the tally, and addPrepared()
 * adds it to the running totals. The totals do not depend on the order of the entries, but the
 * last error does.
 */
#include "report/run_tally.h"

#include <string_view>

namespace {

// One entry's share of the tally.
struct EntryTally final : PreparedEntry {
    SeverityCounts issues;
    SeverityCounts counted;  // those the filter lets count
    std::string error;       // of a failed file
};

}  // namespace

std::unique_ptr<PreparedEntry> RunTally::prepareView(const ReviewedFile& file,
                                                     const std::optional<EntryView>& view) const {
    auto tally = std::make_unique<EntryTally>();
    // An entry without a usable view adds no issues, yet addPrepared() still counts its file by
    // outcome.
    if (!view) {
        return tally;
    }
    if (holdsReview(view->outcome)) {
        tally->issues = view->allIssues;
        for (const IssueView& issue : view->issues) {
            ++tally->counted.counts[static_cast<std::size_t>(issue.severity)];
        }
    } else if (file.outcome == FileOutcome::Failed) {
        // The file's own outcome decides, not the view's: a review viewed as failed because its
        // result holds an "error" leaves no text here.
        tally->error = view->error;
    }
    return tally;
}

void RunTally::addPrepared(const ReviewedFile& file, PreparedEntry& prepared) {
    // The cast is unchecked, so `prepared` must come from prepareView() of this class.
    const auto& tally = static_cast<const EntryTally&>(prepared);
    for (std::size_t i = 0; i < counts.counts.size(); ++i) {
        counts.counts[i] += tally.issues.counts[i];
        counted.counts[i] += tally.counted.counts[i];
    }
    switch (file.outcome) {
        case FileOutcome::Reviewed:
        case FileOutcome::FromCache:
            ++model.reviewed;
            break;
        case FileOutcome::Failed:
            ++model.failed;
            // Overwritten by each failed file, so the last one added remains.
            model.lastError = tally.error;
            break;
        case FileOutcome::HeldBack:
        case FileOutcome::OverBudget:
            ++model.heldBack;
            break;
        case FileOutcome::TooLarge:
        case FileOutcome::NotRead:
        case FileOutcome::Planned:
            break;
    }
}

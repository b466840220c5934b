/*
 * Reduces each entry of a run to a small tally and sums the tallies into the run's totals.
 * prepare() works on one entry and leaves the totals alone; add() folds the result in, or computes
 * the same tally itself when none was prepared, so both routes give equal numbers.
 */
#include "report/run_tally.h"

#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kApiErrorPrefix = "API Error: ";

// One entry's share of the tally.
struct EntryTally final : PreparedEntry {
    SeverityCounts issues;
    bool reviewed = false;
    std::optional<std::string> apiError;
};

// Counted as countIssues() and the model outcome count a whole report.
EntryTally tallyOf(const json& entry) {
    EntryTally tally;
    const auto result = entry.is_object() ? entry.find("result") : entry.end();
    if (result == entry.end() || !result->is_object()) {
        return tally;
    }
    const auto error = result->find("error");
    if (error != result->end()) {
        // Whatever the "error" member holds, its entry counts as not reviewed. Without the prefix
        // it is not counted as failed either, so add() changes nothing for it.
        if (error->is_string() &&
            error->get_ref<const std::string&>().starts_with(kApiErrorPrefix)) {
            tally.apiError = error->get<std::string>();
        }
        return tally;
    }
    tally.reviewed = true;
    const auto issues = result->find("issues");
    if (issues == result->end() || !issues->is_array()) {
        return tally;
    }
    // A null value stands in for an absent "severity", which normalizeSeverity() maps to Unknown.
    static const json kMissing;
    for (const json& issue : *issues) {
        if (issue.is_object()) {
            const auto severity = issue.find("severity");
            ++tally.issues.counts[static_cast<std::size_t>(
                normalizeSeverity(severity == issue.end() ? kMissing : *severity))];
        }
    }
    return tally;
}

}  // namespace

std::unique_ptr<PreparedEntry> RunTally::prepare(const ReviewedFile& file) const {
    return std::make_unique<EntryTally>(tallyOf(file.entry));
}

void RunTally::add(const ReviewedFile& file) {
    // The cast is unchecked: a prepared entry must come from this class's own prepare().
    const EntryTally tally = file.prepared != nullptr
                                 ? static_cast<const EntryTally&>(*file.prepared)
                                 : tallyOf(file.entry);
    for (std::size_t i = 0; i < counts.counts.size(); ++i) {
        counts.counts[i] += tally.issues.counts[i];
    }
    if (tally.reviewed) {
        ++model.reviewed;
    } else if (tally.apiError) {
        ++model.failed;
        model.lastError = *tally.apiError;
    }
}

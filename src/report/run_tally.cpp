#include "report/run_tally.h"

#include <string_view>

namespace {

// One entry's share of the tally.
struct EntryTally final : PreparedEntry {
    SeverityCounts issues;
    SeverityCounts counted;  // those the filter lets count
    std::string error;       // of a failed file
};

// One entry's issues, and the error of a failed file.
EntryTally tallyOf(const json& entry, FileOutcome outcome, const IssueFilter& filter) {
    EntryTally tally;
    const auto result = entry.is_object() ? entry.find("result") : entry.end();
    if (result == entry.end() || !result->is_object()) {
        return tally;
    }
    const auto error = result->find("error");
    if (error != result->end()) {
        if (outcome == FileOutcome::Failed) {
            tally.error = error->is_string() ? error->get<std::string>() : error->dump();
        }
        return tally;
    }
    const auto issues = result->find("issues");
    if (issues == result->end() || !issues->is_array()) {
        return tally;
    }
    static const json kMissing;
    const auto file = entry.find("file");
    const std::string_view path = file != entry.end() && file->is_string()
                                      ? std::string_view(file->get_ref<const std::string&>())
                                      : std::string_view();
    for (const json& issue : *issues) {
        if (issue.is_object()) {
            const auto severity = issue.find("severity");
            const auto index = static_cast<std::size_t>(
                normalizeSeverity(severity == issue.end() ? kMissing : *severity));
            ++tally.issues.counts[index];
            if (filter.counts(path, issue)) {
                ++tally.counted.counts[index];
            }
        }
    }
    return tally;
}

}  // namespace

std::unique_ptr<PreparedEntry> RunTally::prepare(const ReviewedFile& file) const {
    return std::make_unique<EntryTally>(tallyOf(file.entry, file.outcome, filter));
}

void RunTally::add(const ReviewedFile& file) {
    const EntryTally tally = file.prepared != nullptr
                                 ? static_cast<const EntryTally&>(*file.prepared)
                                 : tallyOf(file.entry, file.outcome, filter);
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
            model.lastError = tally.error;
            break;
        case FileOutcome::HeldBack:
            ++model.heldBack;
            break;
        case FileOutcome::TooLarge:
        case FileOutcome::NotRead:
            break;
    }
}

#include "report/run_tally.h"

#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kApiErrorPrefix = "API Error: ";
// The entry of a file not sent because the run's model requests had stopped.
constexpr std::string_view kNotSentPrefix = "API Error: not sent: ";

// One entry's share of the tally.
struct EntryTally final : PreparedEntry {
    SeverityCounts issues;
    SeverityCounts counted;  // those the filter lets count
    bool reviewed = false;
    std::optional<std::string> apiError;
};

// Counted as countIssues() and the model outcome count a whole report.
EntryTally tallyOf(const json& entry, const IssueFilter& filter) {
    EntryTally tally;
    const auto result = entry.is_object() ? entry.find("result") : entry.end();
    if (result == entry.end() || !result->is_object()) {
        return tally;
    }
    const auto error = result->find("error");
    if (error != result->end()) {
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
    return std::make_unique<EntryTally>(tallyOf(file.entry, filter));
}

void RunTally::add(const ReviewedFile& file) {
    const EntryTally tally = file.prepared != nullptr
                                 ? static_cast<const EntryTally&>(*file.prepared)
                                 : tallyOf(file.entry, filter);
    for (std::size_t i = 0; i < counts.counts.size(); ++i) {
        counts.counts[i] += tally.issues.counts[i];
        counted.counts[i] += tally.counted.counts[i];
    }
    if (tally.reviewed) {
        ++model.reviewed;
    } else if (tally.apiError) {
        ++model.failed;
        if (tally.apiError->starts_with(kNotSentPrefix)) {
            ++model.notSent;
        } else {
            model.lastError = *tally.apiError;
        }
    }
}

/*
 * Decides whether an issue counts by asking the change set about its file and line, and words the
 * outcome for the end of the run. counts() passes on whatever issueLine() accepts as a line, or
 * none. leftOutLine() takes its wording from countedWhere(), so both name the same place.
 */
#include "report/issue_filter.h"

#include <cstdint>
#include <utility>

std::optional<long> issueLine(const json& issue) {
    const auto found = issue.find("line");
    if (found == issue.end()) {
        return std::nullopt;
    }
    // Only true integers: 12.0 is as much a guess as "12".
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value >= 1 && value <= INT32_MAX) {
            return static_cast<long>(value);
        }
    } else if (found->is_number_integer()) {
        // The library's is_number_integer() also holds for unsigned values, which the branch above
        // has taken; negative numbers and values built from a signed integer arrive here.
        const auto value = found->get<std::int64_t>();
        if (value >= 1 && value <= INT32_MAX) {
            return static_cast<long>(value);
        }
    }
    return std::nullopt;
}

IssueFilter::IssueFilter(std::shared_ptr<const ChangeSet> changes, FilterMode mode,
                         std::string folder)
    : changes(std::move(changes)), mode(mode), folder(std::move(folder)) {}

bool IssueFilter::counts(std::string_view file, const json& issue) const {
    // This also covers a null change set, so the dereference below is reached only when there is
    // one.
    if (!leavesOut()) {
        return true;
    }
    // The report's files are the walk's paths: the folder as given, then the path below it.
    if (file.starts_with(folder)) {
        file.remove_prefix(folder.size());
    }
    // An issue without a usable line is still put to the change set, with nullopt.
    return changes->counts(file, issue.is_object() ? issueLine(issue) : std::nullopt, mode);
}

std::string_view IssueFilter::countedWhere() const {
    if (mode == FilterMode::DiffContext) {
        return "within the diff's hunks";
    }
    if (mode == FilterMode::File) {
        return "in changed files";
    }
    return "on changed lines";
}

std::string IssueFilter::leftOutLine(std::size_t counted, std::size_t total) const {
    if (counted == total) {
        return {};
    }
    std::string line = "REVIEW_FILTER=" + std::string(filterModeName(mode)) + ": " +
                       std::to_string(counted) + " of " + std::to_string(total);
    line += total == 1 ? " issue lies " : " issues lie ";
    line += countedWhere();
    return line + "; the others are left out of the SARIF log, the Markdown summary and the gate";
}

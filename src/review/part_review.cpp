#include "review/part_review.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kApiErrorPrefix = "API Error: ";

std::string summaryOf(const json& review) {
    const auto summary = review.find("summary");
    if (summary == review.end() || summary->is_null()) {
        return "";
    }
    // A summary of another type is kept as its JSON text, as get<std::string>() would throw on it.
    return summary->is_string() ? summary->get<std::string>() : summary->dump();
}

// The issue with its "line" counted from the part's first line in the file. Only an integer from
// 1 to the part's own line count names a line the model saw; any other integer (0, a negative
// one, one past the part) would land on another part's lines, so it becomes null: no line, as a
// whole file's out-of-range line is. So does a line that is no integer (a string, a float, ...):
// kept as it is, "7" would read as the file's line 7 although it counts from the part's start.
json mapped(json issue, const TextPart& part) {
    if (!issue.is_object()) {
        return issue;
    }
    const auto line = issue.find("line");
    if (line == issue.end() || line->is_null()) {
        return issue;
    }
    if (!line->is_number_integer()) {
        *line = nullptr;
        return issue;
    }
    const std::uint64_t partLines = part.lastLine - part.firstLine + 1;
    std::optional<std::uint64_t> within;
    if (line->is_number_unsigned()) {
        within = line->get<std::uint64_t>();
    } else if (const auto value = line->get<std::int64_t>(); value > 0) {
        within = static_cast<std::uint64_t>(value);
    }
    if (within && *within >= 1 && *within <= partLines) {
        *line = *within + part.firstLine - 1;
    } else {
        *line = nullptr;
    }
    return issue;
}

}  // namespace

FileOutcome outcomeOfParts(const std::vector<ReviewedPart>& parts) {
    bool anyFromModel = false;
    bool anyPlanned = false;
    bool anyOverBudget = false;
    bool anySentAndFailed = false;  // or held back: either way no budget kept it from the model
    const ReviewedPart* firstWithout = nullptr;
    for (const ReviewedPart& part : parts) {
        anyFromModel = anyFromModel || part.outcome == FileOutcome::Reviewed;
        anyPlanned = anyPlanned || part.outcome == FileOutcome::Planned;
        anyOverBudget = anyOverBudget || part.outcome == FileOutcome::OverBudget;
        anySentAndFailed = anySentAndFailed || part.outcome == FileOutcome::Failed ||
                           part.outcome == FileOutcome::HeldBack;
        if (firstWithout == nullptr && !holdsReview(part.outcome)) {
            firstWithout = &part;
        }
    }
    if (anyPlanned) {
        return FileOutcome::Planned;
    }
    if (anyOverBudget && !anySentAndFailed) {
        return FileOutcome::OverBudget;
    }
    if (firstWithout != nullptr) {
        // A part over the budget before one that failed: the file failed.
        return firstWithout->outcome == FileOutcome::OverBudget ? FileOutcome::Failed
                                                                : firstWithout->outcome;
    }
    return anyFromModel ? FileOutcome::Reviewed : FileOutcome::FromCache;
}

std::string lineRangeOf(const TextPart& part) {
    return std::to_string(part.firstLine) + "\u2013" + std::to_string(part.lastLine);
}

json assemblePartReviews(const std::vector<ReviewedPart>& parts, const std::string& contentDigest) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const json& review = parts[k].review;
        if (!review.is_object() || !review.contains("error")) {
            continue;
        }
        const json& error = review["error"];
        std::string message = error.is_string() ? error.get<std::string>() : error.dump();
        if (std::string_view(message).starts_with(kApiErrorPrefix)) {
            message.erase(0, kApiErrorPrefix.size());
        }
        return {{"error", "API Error: part " + std::to_string(k + 1) + " of " +
                              std::to_string(parts.size()) + " (lines " +
                              lineRangeOf(parts[k].part) + "): " + message}};
    }

    std::string summary;
    json issues = json::array();
    json spans = json::array();
    for (const ReviewedPart& reviewed : parts) {
        if (!summary.empty()) {
            summary.push_back('\n');
        }
        summary.append("Lines ")
            .append(lineRangeOf(reviewed.part))
            .append(": ")
            .append(summaryOf(reviewed.review));
        const auto partIssues = reviewed.review.find("issues");
        if (partIssues != reviewed.review.end() && partIssues->is_array()) {
            for (const json& issue : *partIssues) {
                issues.push_back(mapped(issue, reviewed.part));
            }
        }
        spans.push_back({{"first_line", reviewed.part.firstLine},
                         {"last_line", reviewed.part.lastLine},
                         {"md5", reviewed.md5}});
    }
    return {{"summary", std::move(summary)},
            {"issues", std::move(issues)},
            {"md5", contentDigest},
            {"parts", std::move(spans)}};
}

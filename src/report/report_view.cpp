#include "report/report_view.h"

#include <string_view>
#include <utility>

#include "review/request_budget.h"

namespace {

IssueView issueOf(const json& issue, bool withTexts) {
    IssueView view;
    const auto severity = issue.find("severity");
    view.severity = normalizeSeverity(severity == issue.end() ? json() : *severity);
    view.line = issueLine(issue);
    if (withTexts) {
        view.description = textOf(issue, "description");
        view.suggestedFix = textOf(issue, "suggested_fix");
    }
    return view;
}

}  // namespace

const char* notSentLabel(const RunSummary& summary) {
    return summary.budget ? "Not sent (too large, empty, unreadable or over the budget)"
                          : "Not sent (too large, empty or unreadable)";
}

std::string textOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<EntryView> viewEntry(const json& entry, FileOutcome outcome,
                                   const IssueFilter& filter, bool withTexts) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto result = entry.find("result");
    if (result == entry.end() || !result->is_object()) {
        return std::nullopt;
    }
    EntryView view;
    view.file = textOf(entry, "file");
    view.outcome = outcome;
    if (result->contains("error")) {
        view.error = textOf(*result, "error");
        if (holdsReview(outcome)) {
            view.outcome = FileOutcome::Failed;
        }
    } else {
        if (withTexts) {
            view.summary = textOf(*result, "summary");
        }
        const auto issues = result->find("issues");
        if (issues != result->end() && issues->is_array()) {
            for (const json& issue : *issues) {
                if (!issue.is_object()) {
                    continue;
                }
                if (filter.counts(view.file, issue)) {
                    view.issues.push_back(issueOf(issue, withTexts));
                    ++view.allIssues.counts[static_cast<std::size_t>(view.issues.back().severity)];
                } else {
                    const auto severity = issue.find("severity");
                    ++view.allIssues.counts[static_cast<std::size_t>(
                        normalizeSeverity(severity == issue.end() ? json() : *severity))];
                }
            }
        }
    }
    return view;
}

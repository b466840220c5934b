#include "report/report_view.h"

#include <string_view>
#include <utility>

#include "review/request_budget.h"

namespace {

constexpr std::string_view kNotSentPrefixes[] = {
    "File too large for analysis: ", "Could not read file or file is empty: ", kBudgetSpentPrefix};

IssueView issueOf(const json& issue) {
    IssueView view;
    const auto severity = issue.find("severity");
    view.severity = normalizeSeverity(severity == issue.end() ? json() : *severity);
    view.line = issueLine(issue);
    view.description = textOf(issue, "description");
    view.suggestedFix = textOf(issue, "suggested_fix");
    return view;
}

EntryKind errorKind(std::string_view message) {
    for (std::string_view prefix : kNotSentPrefixes) {
        if (message.starts_with(prefix)) {
            return EntryKind::NotSent;
        }
    }
    return EntryKind::Failed;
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

std::optional<EntryView> viewEntry(const json& entry, const IssueFilter& filter) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto result = entry.find("result");
    if (result == entry.end() || !result->is_object()) {
        return std::nullopt;
    }
    EntryView view;
    view.file = textOf(entry, "file");
    if (result->contains("error")) {
        view.error = textOf(*result, "error");
        view.kind = errorKind(view.error);
    } else {
        view.kind = EntryKind::Review;
        view.summary = textOf(*result, "summary");
        const auto issues = result->find("issues");
        if (issues != result->end() && issues->is_array()) {
            for (const json& issue : *issues) {
                if (issue.is_object() && filter.counts(view.file, issue)) {
                    view.issues.push_back(issueOf(issue));
                }
            }
        }
    }
    return view;
}

std::vector<EntryView> viewReport(const json& report, const IssueFilter& filter) {
    std::vector<EntryView> entries;
    if (!report.is_array()) {
        return entries;
    }
    for (const json& entry : report) {
        if (std::optional<EntryView> view = viewEntry(entry, filter)) {
            entries.push_back(std::move(*view));
        }
    }
    return entries;
}

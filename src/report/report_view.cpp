/*
 * Turns report entries into plain views for the code that prints or counts them, by two routes.
 * viewEntry() walks parsed JSON, checks the type of each member before use and applies the issue
 * filter. tallyViewOfDumped() scans the text of a dumped review without parsing it as a whole and
 * collects severities only. Both treat elements of "issues" alike: objects are counted by
 * severity, anything else is skipped.
 */
#include "report/report_view.h"

#include <string_view>
#include <utility>

#include "base/dumped_json.h"
#include "review/request_budget.h"

namespace {

IssueView issueOf(const json& issue, bool withTexts) {
    IssueView view;
    const auto severity = issue.find("severity");
    // A missing severity is passed on as a JSON null, so missing and mistyped values go through
    // the same normalization.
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
    // An indent of -1 gives compact text, and the replace handler keeps dump() from throwing on
    // bytes that are not valid UTF-8.
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Calls `each(name, valueStart)` for every member of the dump-form object at `at`; returns
// where the object ends.
template <typename Each>
std::size_t forEachMember(std::string_view text, std::size_t at, Each&& each) {
    // `at` must be the index of the opening brace. For {"a":1} at 0, the name starts at 1, nameEnd
    // is 4 (the colon), the value starts at 5 and the name passed on is the one character between
    // the quotes. Names are passed as dumped, with escapes left in.
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '}') {
        return i + 1;
    }
    while (i < text.size() && text[i] == '"') {
        const std::size_t nameEnd = endOfDumpedString(text, i);
        const std::size_t valueStart = nameEnd + 1;  // after ':'
        each(text.substr(i + 1, nameEnd - i - 2), valueStart);
        const std::size_t valueEnd = endOfDumpedValue(text, valueStart);
        // With no comma after the value the object is over, and the index past its closing brace
        // is returned. For {"a":1}, valueEnd is 6 and the result 7.
        if (valueEnd >= text.size() || text[valueEnd] != ',') {
            return valueEnd + 1;
        }
        i = valueEnd + 1;
    }
    return i;
}

Severity severityOfDumped(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') {
        return Severity::Unknown;
    }
    const std::size_t end = endOfDumpedString(text, at);
    const std::string_view inside = text.substr(at + 1, end - at - 2);
    // Text without a backslash is already the plain string, so it is compared without a copy. Only
    // an escaped one is parsed as JSON, quotes included.
    if (inside.find('\\') == std::string_view::npos) {
        return severityOfText(inside);
    }
    return normalizeSeverity(json::parse(text.substr(at, end - at)));
}

}  // namespace

// `entry` gives only the file name here; the issues come from `dumpedResult`, which must start
// with its opening brace.
EntryView tallyViewOfDumped(const json& entry, FileOutcome outcome, std::string_view dumpedResult) {
    EntryView view;
    view.file = textOf(entry, "file");
    view.outcome = outcome;
    const std::string_view text = dumpedResult;
    forEachMember(text, 0, [&](std::string_view name, std::size_t valueStart) {
        if (name != "issues" || text[valueStart] != '[') {
            return;
        }
        std::size_t i = valueStart + 1;
        while (i < text.size() && text[i] != ']') {
            if (text[i] == '{') {
                Severity severity = Severity::Unknown;
                // The inner scan both finds the severity and moves `i` past the whole issue, so
                // nested values are stepped over rather than taken for further issues.
                i = forEachMember(text, i, [&](std::string_view issueMember, std::size_t at) {
                    if (issueMember == "severity") {
                        severity = severityOfDumped(text, at);
                    }
                });
                IssueView issue;
                issue.severity = severity;
                view.issues.push_back(std::move(issue));
                ++view.allIssues.counts[static_cast<std::size_t>(severity)];
            } else {
                // An element that is not an object adds nothing to the counts, as in viewEntry().
                i = endOfDumpedValue(text, i);
            }
            if (i < text.size() && text[i] == ',') {
                ++i;
            }
        }
    });
    return view;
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
        // An outcome that already says why there is no review is kept; only one that promises a
        // review is turned into Failed.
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
                // The filter is given view.file, so that must be set before this loop.
                if (filter.counts(view.file, issue)) {
                    view.issues.push_back(issueOf(issue, withTexts));
                    ++view.allIssues.counts[static_cast<std::size_t>(view.issues.back().severity)];
                } else {
                    // Left out of `issues` but still counted in `allIssues`. With one high and one
                    // low issue and a filter that counts only the high one, `issues` holds 1
                    // element and `allIssues` adds up to 2.
                    const auto severity = issue.find("severity");
                    ++view.allIssues.counts[static_cast<std::size_t>(
                        normalizeSeverity(severity == issue.end() ? json() : *severity))];
                }
            }
        }
    }
    return view;
}

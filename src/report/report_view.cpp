/*
 * Turns a JSON report into plain structs, so that its users need not check types themselves.
 * viewReport() hands each entry to viewEntry(), which rejects those of the wrong shape and sorts
 * the others into reviews, failures and files not sent. Members that are missing or mistyped end
 * up empty, converted to text or left out.
 */
#include "report/report_view.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace {

// These must match the start of the messages as they are written into the report; with any other
// wording the entry counts as Failed.
constexpr std::string_view kNotSentPrefixes[] = {"File too large for analysis: ",
                                                 "Could not read file or file is empty: "};

std::optional<long> lineOf(const json& issue) {
    const auto found = issue.find("line");
    if (found == issue.end()) {
        return std::nullopt;
    }
    // Only true integers: 12.0 is as much a guess as "12".
    if (found->is_number_unsigned()) {
        // is_number_integer() is true for unsigned numbers as well, so this branch has to come
        // first. Read as unsigned, a value above 2^63 - 1 keeps its size and fails the range
        // check.
        const auto value = found->get<std::uint64_t>();
        if (value >= 1 && value <= INT32_MAX) {
            return static_cast<long>(value);
        }
    } else if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= 1 && value <= INT32_MAX) {
            return static_cast<long>(value);
        }
    }
    return std::nullopt;
}

IssueView issueOf(const json& issue) {
    IssueView view;
    const auto severity = issue.find("severity");
    view.severity = normalizeSeverity(severity == issue.end() ? json() : *severity);
    view.line = lineOf(issue);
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

std::string textOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    // The replace handler puts U+FFFD where the UTF-8 is invalid; the default one would throw.
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<EntryView> viewEntry(const json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto result = entry.find("result");
    if (result == entry.end() || !result->is_object()) {
        return std::nullopt;
    }
    EntryView view;
    view.file = textOf(entry, "file");
    // The key alone decides: a null error still gives Failed, with an empty message, and a summary
    // beside it is not read.
    if (result->contains("error")) {
        view.error = textOf(*result, "error");
        view.kind = errorKind(view.error);
    } else {
        view.kind = EntryKind::Review;
        view.summary = textOf(*result, "summary");
        const auto issues = result->find("issues");
        if (issues != result->end() && issues->is_array()) {
            for (const json& issue : *issues) {
                if (issue.is_object()) {
                    view.issues.push_back(issueOf(issue));
                }
            }
        }
    }
    return view;
}

std::vector<EntryView> viewReport(const json& report) {
    std::vector<EntryView> entries;
    if (!report.is_array()) {
        return entries;
    }
    for (const json& entry : report) {
        // Rejected entries leave no gap, so positions here need not match those in the report.
        if (std::optional<EntryView> view = viewEntry(entry)) {
            entries.push_back(std::move(*view));
        }
    }
    return entries;
}

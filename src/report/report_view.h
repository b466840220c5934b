#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/issue_filter.h"
#include "report/severity.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// A report read defensively, for the writers that present it. The model's object may lack or
// mistype any member; what cannot be used is left out rather than failing the run.

// One issue of a review. `line` is set only for an integer line from 1 to 2^31 - 1; a string, a
// fraction, 0 or a negative number gives none. Texts that are not strings are written as JSON.
struct IssueView {
    Severity severity = Severity::Unknown;
    std::optional<long> line;
    std::string description;
    std::string suggestedFix;
};

enum class EntryKind {
    Review,   // the model's review, from this run or from the cache
    Failed,   // an "API Error: " entry (or an error of any other wording)
    NotSent,  // too large, empty or unreadable, or over the run's budget: never sent
};

// The label of the count of files not sent, in the writers' tables.
const char* notSentLabel(const RunSummary& summary);

struct EntryView {
    std::string file;  // as the report holds it
    EntryKind kind = EntryKind::Review;
    std::string summary;            // reviews: the model's summary, possibly empty
    std::vector<IssueView> issues;  // reviews: the elements of "issues" that are objects
    std::string error;              // errors: the message
};

// One entry as viewReport() sees it; nothing when it is not an object with an object "result".
std::optional<EntryView> viewEntry(const json& entry, const IssueFilter& filter = {});

// Every entry of the report that is an object with an object "result", in report order. A review
// whose "issues" is missing or not an array has no issues; nor does it hold the issues that
// `filter` leaves out.
std::vector<EntryView> viewReport(const json& report, const IssueFilter& filter = {});

// A member as text: a string as it is, null or missing as "", anything else as compact JSON.
std::string textOf(const json& object, const char* key);

#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/issue_filter.h"
#include "report/severity.h"
#include "review/file_outcome.h"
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

// The label of the count of files not sent for their size, their reading or (with a budget) the
// budget, in the writers' tables.
const char* notSentLabel(const RunSummary& summary);

struct EntryView {
    std::string file;  // as the report holds it
    FileOutcome outcome = FileOutcome::Reviewed;
    std::string summary;            // reviews: the model's summary, possibly empty
    std::vector<IssueView> issues;  // reviews: the elements of "issues" that are objects and count
    SeverityCounts allIssues;       // reviews: those elements by severity, counting or not
    std::string error;              // errors: the message
};

// One entry, whose file had `outcome`; nothing when it is not an object with an object "result".
// A review whose "issues" is missing or not an array has no issues; nor does it hold the issues
// that `filter` leaves out. An entry with an outcome that holds a review but an "error" in its
// result is viewed as failed. Without `withTexts`, the summary and the issues' description and
// suggested fix are left empty: for those who only count.
std::optional<EntryView> viewEntry(const json& entry, FileOutcome outcome,
                                   const IssueFilter& filter = {}, bool withTexts = true);

// The view the run's tally reads (severities only: no summary, no issue texts or lines) of an
// entry whose result is the cached review `dumpedResult`, text in dump form (base/dumped_json.h)
// without an "error" member, when every issue counts.
EntryView tallyViewOfDumped(const json& entry, FileOutcome outcome, std::string_view dumpedResult);

// The count row of the files held back after the run's model requests stopped, shown (in the
// Markdown summary and the HTML page) only when there is any.
inline constexpr const char* kHeldBackLabel =
    "Not sent (held back: the model requests had stopped)";

// A member as text: a string as it is, null or missing as "", anything else as compact JSON.
std::string textOf(const json& object, const char* key);

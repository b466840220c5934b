#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "review/file_outcome.h"
#include "review/part_cutter.h"

using json = nlohmann::json;

// One part of a file reviewed in parts, with what came back for it: the model's review as
// stored (its "line" values counted within the part), or an {"error": message} object.
struct ReviewedPart {
    TextPart part;
    std::string md5;  // of the part's text
    json review;
    FileOutcome outcome = FileOutcome::FromCache;  // where the review came from, or why none
};

// What became of a file from what became of its parts: Planned when a dry run planned a part;
// OverBudget when parts were kept back by the budget and none failed; otherwise the outcome of
// the first part without a review (the one assemblePartReviews() reports; Failed when that one
// was over the budget), or Reviewed when any part's review came from the model, FromCache when
// every one was stored.
FileOutcome outcomeOfParts(const std::vector<ReviewedPart>& parts);

// The file's result from its parts' results, in part order: "summary" holds one line per part,
// "Lines A–B: " and the part's summary; "issues" every part's issues, an integer "line" from 1
// to the part's line count moved to the file's line (part line + A − 1), any other value (an
// integer outside the part, a string, a float, ...) made null (no line); "md5" the whole
// content's digest; "parts" [{"first_line", "last_line", "md5"}]. When a part failed, the result
// is {"error": "API Error: part k of n (lines A–B): <message>"} for the first one that did.
json assemblePartReviews(const std::vector<ReviewedPart>& parts, const std::string& contentDigest);

// "A–B": the part's first and last line, the same number twice for a single line.
std::string lineRangeOf(const TextPart& part);

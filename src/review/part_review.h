#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "review/part_cutter.h"

using json = nlohmann::json;

// One part of a file reviewed in parts, with what came back for it: the model's review as
// stored (its "line" values counted within the part), or an {"error": message} object.
struct ReviewedPart {
    TextPart part;
    std::string md5;  // of the part's text
    json review;
};

// The file's result from its parts' results, in part order: "summary" holds one line per part,
// "Lines A–B: " and the part's summary; "issues" every part's issues, an integer "line" from 1
// to the part's line count moved to the file's line (part line + A − 1), any other integer made
// null (no line) and any other value kept; "md5" the whole content's
// digest; "parts" [{"first_line", "last_line", "md5"}]. When a part failed, the result is
// {"error": "API Error: part k of n (lines A–B): <message>"} for the first one that did.
json assemblePartReviews(const std::vector<ReviewedPart>& parts, const std::string& contentDigest);

// "A–B": the part's first and last line, the same number twice for a single line.
std::string lineRangeOf(const TextPart& part);

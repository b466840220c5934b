#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "forge/pull_request_findings.h"
#include "forge/review_selection.h"

// The texts a run posts on a pull request. Every text from the model or a file name is escaped
// as the Markdown summary escapes it (markdownText(), the model's prose through
// markdownTextWithCode()), so that it renders as itself and holds no marker.

// An inline comment: the severity, the description, the suggested fix, and the hidden marker of
// the fingerprint on the last line.
std::string inlineCommentBody(const Finding& finding);

// What the summary comment tells besides the run's counts.
struct SummaryFacts {
    const PullRequestFindings* findings = nullptr;  // counts, files without a review
    const ReviewSelection* selection = nullptr;     // after the inline comments were posted
    std::size_t postedNow = 0;                      // inline comments this run posted
    std::string folderPrefix;  // the reviewed folder from the top of the repository: "" or "a/"
    std::string forgeName = "GitHub";  // for the line on what was cut
};

// The summary comment, starting with its marker line: the file counts of the run, the issues that
// count by severity and how many are inline (posted now, already there), a table of the issues
// that count but are not inline (severity, location, why, description, suggested fix; worst
// first), a table of the files without a review with the reason. It stays within `maxBytes`
// (at least 1 024): the rows of each table stop where the next would not fit, and one line says
// how many of each were cut.
std::string summaryCommentBody(const SummaryFacts& facts, std::size_t maxBytes);

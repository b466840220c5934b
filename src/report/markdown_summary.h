#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "report/issue_filter.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// The Markdown summary of a run, for a CI job summary or a pull-request comment: the folder, the
// file counts of `summary` (found, reviewed by the model, from the cache, failed, not sent), the
// elapsed time and, when the replies carried usage, the tokens; the issues by severity; a table
// of the critical and high issues (critical first, each in report order); a table of the files
// that got no review; then one collapsed <details> section per reviewed file with its summary and
// issues. Every text from the model or a file name goes through markdownText(), so that it cannot
// break a table or the page. Valid UTF-8, ending in a line feed.
//
// The summary stays within `maxBytes` (by default under the 1 MiB that GitHub takes as a job
// summary) as long as the fixed part fits: the rows of each table and the review sections stop
// where the next would not fit, and a line tells how many were left out.
//
// With a change set in `filter`, a line after the folder's names the base and the merge base the
// run compared against and which issues count; the issue counts, tables and sections then hold
// only those.
inline constexpr std::size_t kMarkdownSummaryLimit = 1000 * 1024;

std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary, std::size_t maxBytes = kMarkdownSummaryLimit,
                            const IssueFilter& filter = {});

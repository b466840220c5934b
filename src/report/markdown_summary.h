#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "analysis/run_stats.h"

using json = nlohmann::json;

// The Markdown summary of a run, for a CI job summary or a pull-request comment: the folder, the
// file counts of `summary` (found, reviewed by the model, from the cache, failed, not sent), the
// elapsed time and, when the replies carried usage, the tokens; the issues by severity; a table
// of the critical and high issues (critical first, each in report order); a table of the files
// that got no review; then one collapsed <details> section per reviewed file with its summary and
// issues. Every text from the model or a file name goes through markdownText(), so that it cannot
// break a table or the page. Valid UTF-8, ending in a line feed.
std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary);

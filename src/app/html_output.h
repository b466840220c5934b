#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "review/run_stats.h"

using json = nlohmann::json;

// Writes the HTML page of a finished run to `path` from its report, reading each reviewed file
// again for the lines around its issues (opened as safely as for the review, within the folder,
// at most `maxFileBytes`). Returns 0, or 1 after the line naming the page on standard error.
int writeHtmlPageOf(const json& report, const std::string& folder, std::size_t maxFileBytes,
                    const std::string& path, const RunSummary& summary);

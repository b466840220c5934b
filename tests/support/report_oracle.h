#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "review/run_stats.h"

using json = nlohmann::json;

// The writers as they were when the report was built whole after the walk: the reference the
// streamed outputs must match byte for byte.
namespace oracle {

std::string serializeReportFile(const json& report);
std::string serializeUploadEnvelope(const json& report, const std::string& folder);
std::string sarifLog(const json& report, const std::string& folder,
                     const std::string& absoluteFolder, const RunSummary& summary,
                     const std::string& toolVersion);
std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary, std::size_t maxBytes = 1000 * 1024);

}  // namespace oracle

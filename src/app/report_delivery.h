#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/report_file.h"
#include "review/report_sink.h"

using json = nlohmann::json;

// The line that follows "Failed to send to server!": libcurl's text when the transfer failed
// ("Upload failed: Couldn't connect to server"), otherwise the status and the start of the body
// ("Upload answered HTTP 500: <at most 200 bytes>"), on one line and printable. Occurrences of
// `token` are masked, so a server that echoes it does not make it show. No line feed.
std::string uploadFailureReason(long status, std::string_view body, std::string_view transportError,
                                std::string_view token);

// The delivery of the report, fed entry by entry: into `folder` (a ReportFileSink of
// reportFilePath(folder)), or, when
// `uploadUrl` is not empty, POSTed there by finish() as {"project_path": folder, "report_data":
// report}, compact, streamed from an anonymous temporary file. finish() prints the outcome line
// (after a failed upload, also the reason line); exitStatus() is 0 or 1 then. finish() throws
// what building the HTTP client throws.
std::unique_ptr<ReportSink> makeReportDelivery(const std::string& folder,
                                               const std::string& uploadUrl,
                                               const std::string& authToken);

#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "report/issue_filter.h"
#include "report/run_tally.h"
#include "review/file_outcome.h"
#include "review/report_sink.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// A report held whole, handed to the streaming writers as a run hands its entries: for tests and
// benchmarks that build a report as a value and want what a writer makes of it.
namespace feed {

// What became of the entry's file, read back from its text as the writers once did: a review
// (Reviewed), "File too large for analysis: " (TooLarge), "Could not read file or file is empty: "
// (NotRead), an "API Error: " whose reason starts "not sent: " (HeldBack, also for a part), any
// other error (Failed).
FileOutcome outcomeOf(const json& entry);

// Every element of `report` (nothing when it is not an array) to every sink's add(), in order,
// with its outcome and without content; finish() is left to the caller.
void report(const json& report, std::initializer_list<ReportSink*> sinks);

// The tally of a whole report.
RunTally tally(const json& report, IssueFilter filter = {});

// The report delivered as makeReportDelivery() delivers it (into `folder`, or uploaded when
// `uploadUrl` is set), with its outcome line; the delivery's exit status.
int deliver(const json& report, const std::string& folder, const std::string& uploadUrl,
            const std::string& authToken);

// The writers' texts for a whole report.
std::string sarifLog(const json& report, const std::string& folder,
                     const std::string& absoluteFolder, const RunSummary& summary,
                     const std::string& toolVersion, const IssueFilter& filter = {});
std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary, std::size_t maxBytes,
                            const IssueFilter& filter = {});
std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary);

}  // namespace feed

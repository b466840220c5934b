#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "report/issue_filter.h"
#include "report/severity.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"
#include "review/run_stats.h"

// One issue of the run that counts under REVIEW_FILTER, as a pull request's review needs it.
struct Finding {
    std::string file;             // as the report holds it
    std::string pathBelowFolder;  // "/" separators, no leading one
    std::optional<long> line;     // a usable line, from 1
    Severity severity = Severity::Unknown;
    std::string description;   // the model's texts, cut to kMostTextCharacters
    std::string suggestedFix;  //
    std::string fingerprint;   // the SARIF log's partial fingerprint of the issue
    std::size_t order = 0;     // the issue's place in the report, from 0
};

// A file that got no review, and why.
struct UnreviewedFile {
    std::string file;             // as the report holds it
    std::string pathBelowFolder;  // "/" separators, no leading one
    bool failed = false;          // the request failed; otherwise the file was not sent
    std::string reason;           // the report's message, cut to kMostTextCharacters
};

// The output of a run that a pull request's review is made from, fed as the run goes: the issues
// that count under the run's filter (with the fingerprints the SARIF log gives them), the files
// that got no review, the counts. It keeps one small record per counted issue and per file
// without a review, never the reviews themselves.
class PullRequestFindings final : public ViewingSink {
  public:
    // `folder` is the folder as given, the prefix of every "file" in the report.
    PullRequestFindings(std::string folder, IssueFilter filter);

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    void finish(const RunSummary& summary) override { run = summary; }

    // In report order.
    const std::vector<Finding>& findings() const { return counted; }
    const std::vector<UnreviewedFile>& unreviewed() const { return withoutReview; }
    const SeverityCounts& counts() const { return severities; }
    // The counts of the run, once finish() was called.
    const RunSummary& summary() const { return run; }
    const IssueFilter& issueFilter() const { return filter; }

  private:
    std::string folder;
    std::vector<Finding> counted;
    std::vector<UnreviewedFile> withoutReview;
    SeverityCounts severities;
    RunSummary run;
};

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/issue_filter.h"
#include "report/severity.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// The Markdown summary of a run, for a CI job summary or a pull-request comment: the folder, the
// file counts of `summary` (found, reviewed by the model, from the cache, failed, not sent), the
// elapsed time and, when the replies carried usage, the tokens; the issues by severity; a table
// of the critical and high issues (critical first, each in report order); a table of the files
// that got no review, with each file's size on disk and the reason; then one collapsed <details>
// section per reviewed file with its summary and issues. Every text from the model or a file
// name goes through markdownText() (the model's through markdownTextWithCode(), so that its `code`
// shows as code), so that it cannot break a table or the page. Valid UTF-8, ending in a line
// feed.
//
// The summary stays within `maxBytes` (by default under the 1 MiB that GitHub takes as a job
// summary) as long as the fixed part fits: the rows of each table and the review sections stop
// where the next would not fit, and a line tells how many were left out.
//
// With a change set in `filter`, a line after the folder's names the base and the merge base the
// run compared against and which issues count; the issue counts, tables and sections then hold
// only those.
inline constexpr std::size_t kMarkdownSummaryLimit = 1000 * 1024;

// The pieces of one list of the summary (table rows, review sections) that may still fit, in
// order: those whose sizes add up to at most the limit. The rest is only counted; it could never
// be shown, as the summary's lists stop at the first piece that does not fit.
struct KeptPieces {
    std::vector<std::string> kept;
    std::size_t bytes = 0;  // of the kept pieces
    std::size_t total = 0;  // pieces offered
    bool cut = false;       // one was not kept, nor any after it

    void add(std::string piece, std::size_t limit);
};

// The same summary, streamed: each entry's rows and section are rendered on the worker
// (prepare); add() keeps no more of them than can be shown, and the counts; finish() writes the
// summary to `path` as writeOutputFile() does.
class MarkdownSink final : public ViewingSink {
  public:
    MarkdownSink(std::string path, std::string folder, std::size_t maxBytes = kMarkdownSummaryLimit,
                 IssueFilter filter = {});

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    void finish(const RunSummary& summary) override;
    ExitStatus exitStatus() const override { return status; }

    // The summary's text instead of the file.
    std::string text(const RunSummary& summary) const;

  private:
    std::string path;
    std::string folder;
    std::size_t maxBytes;
    SeverityCounts issues;
    KeptPieces critical;
    KeptPieces high;
    KeptPieces unreviewed;
    KeptPieces sections;
    ExitStatus status = ExitStatus::Success;
};

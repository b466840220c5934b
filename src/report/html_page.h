#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/spill_file.h"
#include "report/issue_filter.h"
#include "report/report_view.h"
#include "report/severity.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"

class OutputFile;

// What the HTML page shows besides the entries themselves.
struct HtmlPageOptions {
    std::string folder;  // the folder as given, for the heading
    // REVIEW_FILTER: the issues of a change-focused run that count; the others are not shown.
    IssueFilter filter;
};

// The HTML page of a run, for people: one self-contained file (inline style and script, a
// Content-Security-Policy that lets the page fetch nothing) with the run's counts, the issues by
// severity, the reviewed files worst first, each review with the source lines around every issue
// (three before, three after, the issue's line marked, from the content that was reviewed), and
// the files that got no review with the reason. Readable with scripting off; the script adds a
// switch per severity and a text filter over file names and descriptions, and the counts of what
// is shown follow them. Every text from a file or a model is escaped with appendHtmlText().
//
// Each review is rendered by prepare() on the worker that completed it and written to a spill
// file by add(); only one row per file is kept. finish() writes the page to `path` whole or not at
// all (a temporary beside it, then a rename); a failure writes one line to standard error, "Failed
// to write HTML page '<path>': <reason>", and exitStatus() becomes 1.
class HtmlPageSink final : public ViewingSink {
  public:
    HtmlPageSink(std::string path, HtmlPageOptions options);
    ~HtmlPageSink() override;

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    void finish(const RunSummary& summary) override;
    ExitStatus exitStatus() const override { return status_; }
    bool needsContent() const override { return true; }  // the lines around each issue

  private:
    using Counts = std::array<std::size_t, kAllSeverities.size()>;

    struct FileRow {
        std::size_t index = 0;  // the file's place in walk order, the id of its review
        std::string name;       // escaped
        Counts counts{};
    };

    void writePage(OutputFile& out, const RunSummary& summary);
    // For a change-focused run: the base, its merge base and what the filter left out.
    void appendFilterNotice(std::string& out) const;

    std::string path_;
    HtmlPageOptions options_;
    std::optional<SpillFile> reviews_;     // the <article> of every reviewed file, in walk order
    std::optional<SpillFile> unreviewed_;  // a table row per file that failed or was not sent
    std::error_code failure_;              // a temporary could not be written
    std::vector<FileRow> rows_;
    Counts issueCounts_{};
    std::size_t leftOut_ = 0;  // issues the filter did not let count
    std::size_t entries_ = 0;
    std::size_t unreviewedCount_ = 0;
    ExitStatus status_ = ExitStatus::Success;
};

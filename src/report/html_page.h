#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/report_view.h"
#include "report/severity.h"
#include "review/report_sink.h"

class AtomicFile;

// What the HTML page shows besides the entries themselves.
struct HtmlPageOptions {
    std::string folder;  // the folder as given, for the heading
    // Whether an issue counts and is shown; unset, every issue does.
    std::function<bool(const IssueView&)> issueCounts;
};

// The HTML page of a run, for people: one self-contained file (inline style and script, a
// Content-Security-Policy that lets the page fetch nothing) with the run's counts, the issues by
// severity, the reviewed files worst first, each review with the source lines around every issue
// (three before, three after, the issue's line marked, from the content that was reviewed), and
// the files that got no review with the reason. Readable with scripting off; the script adds a
// switch per severity and a text filter over file names and descriptions, and the counts of what
// is shown follow them. Every text from a file or a model is escaped with appendHtmlText().
//
// Each review is written to a spool file as it arrives; only one row per file is kept. finish()
// writes the page to `path` whole or not at all (a temporary beside it, then a rename); a
// failure writes one line to standard error, "Failed to write HTML page '<path>': <reason>", and
// status() becomes 1.
class HtmlPage : public ReportSink {
  public:
    HtmlPage(std::string path, HtmlPageOptions options);
    ~HtmlPage() override;

    void add(const ReviewedFile& file) override;
    void finish(const RunSummary& summary) override;

    // 0 once the page is written, 1 when it could not be.
    int status() const { return status_; }

  private:
    using Counts = std::array<std::size_t, kAllSeverities.size()>;

    // The spool of one part of the page: a temporary file that goes away with it.
    class Spool {
      public:
        Spool();
        void write(std::string& chunk);  // appends and clears `chunk`
        void copyTo(AtomicFile& target);
        int error() const { return error_; }

      private:
        struct Closer {
            void operator()(std::FILE* file) const { std::fclose(file); }
        };
        std::unique_ptr<std::FILE, Closer> file_;
        int error_ = 0;
    };

    struct FileRow {
        std::size_t index = 0;  // the file's place in walk order, the id of its review
        std::string name;       // escaped
        Counts counts{};
    };

    void addReview(const EntryView& entry, std::string_view content);
    void addUnreviewed(const EntryView& entry);
    void writePage(AtomicFile& out, const RunSummary& summary);

    std::string path_;
    HtmlPageOptions options_;
    Spool reviews_;     // the <article> of every reviewed file, in walk order
    Spool unreviewed_;  // a table row per file that failed or was not sent
    std::vector<FileRow> rows_;
    Counts issueCounts_{};
    std::size_t entries_ = 0;
    std::size_t unreviewedCount_ = 0;
    std::string chunk_;  // reused for each entry's markup
    int status_ = 0;
};

#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/exit_status.h"
#include "review/report_sink.h"

inline constexpr const char* kReportFileName = "analysis_report.json";

// The report file's path: `folder` and the file name joined by one separator.
std::string reportFilePath(const std::string& folder);

// An entry's text as a sink of the report's text writes it, rendered ahead of add().
struct PreparedText final : PreparedEntry {
    std::string text;
};

// The report file's text of the entry (see reportFileEntryText), from its dumped result when it
// has one.
std::string reportFileTextOf(const ReviewedFile& file);

// The entry's text: what prepare() rendered, or else `render()`'s, kept in `own`.
std::string_view preparedText(const ReviewedFile& file, const std::function<std::string()>& render,
                              std::string& own);

// The report file at `path`, pretty with indent 4, raw UTF-8, no trailing newline, bytes that are
// not valid UTF-8 as U+FFFD: written entry by entry into its temporary beside the target and
// renamed over it by finish(), so that the folder holds the whole report or none. finish() prints
// "Analysis complete! Full report saved to 'analysis_report.json'." on standard output, or
// "Failed to write report '<path>': <reason>" on standard error and exitStatus() is Failure.
class ReportFileSink final : public ReportSink {
  public:
    explicit ReportFileSink(std::string path);

    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const override;
    void add(const ReviewedFile& file) override;
    void finish(const RunSummary& summary) override;
    ExitStatus exitStatus() const override { return status; }
    bool takesDumpedReviews() const override { return true; }

  private:
    void flush();

    std::string path;
    std::optional<AtomicFile> file;
    std::string pending;
    std::size_t entries = 0;
    std::error_code failure;
    ExitStatus status = ExitStatus::Success;
};

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/spill_file.h"
#include "report/issue_filter.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// How many lines `content` holds: its line feeds, and one more for a last line without one.
std::size_t lineCountOf(std::string_view content);

// The SARIF 2.1.0 log of a run, for code-scanning views: one run of the tool "reviewer" with one
// rule per severity ("review/critical" ... "review/low", and "review/unknown" for a missing or
// unrecognised severity), one result per issue of every review in the report, and the per-file
// errors as notifications of the one invocation.
//
// Locations are relative to the uriBaseId "SRCROOT", whose originalUriBaseIds entry is the
// folder's absolute file:// URI. Each result carries the partial fingerprint
// "reviewFingerprint/v1": the MD5 of its relative path, rule and description (not the line, so
// that an alert keeps its identity when code moves), then ":" and the occurrence of that
// combination in the log, from 1.
//
// The invocation's executionSuccessful is false when files were found but none was reviewed
// (all failed or not sent); a folder without any source is a successful run.
//
// `folder` is the folder as given, the prefix of every "file" in the report; `absoluteFolder`
// its absolute form (normalised here; a relative path is taken from the working directory).
// Only the issues that `filter` lets count become results. The log is pretty-printed JSON ending
// in a line feed, valid UTF-8 (invalid bytes become U+FFFD). A file held back after the model
// requests stopped gets a notification of a third descriptor, "review/held-back", which only a
// log with such a file lists.
//
// The log is streamed: each entry's results and notification are rendered on the worker
// (prepare) and appended to anonymous temporary files (add); finish() writes the log to `path`
// whole or not at all (a temporary beside it, then a rename). On failure, finish() writes
// "Failed to write SARIF log '<path>': <reason>" to standard error and exitStatus() is 1.
// A result gets a region (its startLine) only when the issue's line lies within the line count
// of the reviewed content the entry comes with: a line past the end would put the alert
// nowhere. An entry without content keeps every line.
class SarifSink final : public ViewingSink {
  public:
    SarifSink(std::string path, std::string folder, std::string absoluteFolder,
              std::string toolVersion, IssueFilter filter = {});
    ~SarifSink() override;

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    void finish(const RunSummary& summary) override;
    ExitStatus exitStatus() const override { return status; }
    bool needsContent() const override { return true; }  // the files' line counts

    // The log's text instead of the file. Throws std::system_error when a temporary failed.
    std::string text(const RunSummary& summary);

  private:
    std::string skeletonText(bool executionSuccessful, bool withNotifications,
                             bool withResults) const;
    void emit(const RunSummary& summary, const std::function<void(std::string_view)>& out);

    std::string path;
    std::string folder;
    std::string absoluteFolder;
    std::string toolVersion;
    std::size_t resultIndent = 0;
    std::size_t notificationIndent = 0;
    std::optional<SpillFile> results;  // made at the first entry
    std::optional<SpillFile> notifications;
    std::size_t resultCount = 0;  // entries with results
    std::size_t notificationCount = 0;
    bool anyHeldBack = false;  // the log describes the notification of a file held back
    std::error_code failure;   // a temporary could not be written
    ExitStatus status = ExitStatus::Success;
};

// RFC 3986 percent-encoding of a path: every byte but the unreserved characters (letters,
// digits, "-", ".", "_", "~") and "/" becomes "%XX" with upper-case hexadecimal digits.
std::string uriEscapePath(std::string_view path);

// The path of `file` below `folder`, with "/" separators and no leading one; nothing when the
// file does not lie below the folder.
std::optional<std::string> pathBelowFolder(const std::string& file, const std::string& folder);

// The file:// URI of an absolute folder, escaped, ending in "/".
std::string folderUri(const std::string& absoluteFolder);

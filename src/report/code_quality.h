#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/spill_file.h"
#include "report/issue_filter.h"
#include "report/severity.h"
#include "report/viewing_sink.h"
#include "review/report_sink.h"

// The Code Quality report of a run, for GitLab's merge-request widget (the subset of the Code
// Climate format GitLab reads): a JSON array with one object per issue that `filter` lets count,
// in walk order:
//   description       the issue's description, cut to kMostTextCharacters characters
//   check_name        the severity's rule, as in the SARIF log ("review/high" ...)
//   fingerprint       the MD5 of the identity the SARIF log gives the issue (IssueFingerprints:
//                     path, rule, description and the occurrence of that combination in its
//                     file, so that equal issues differ; not the line, so that an issue keeps
//                     its identity when code moves), from the path below
//   severity          codeQualitySeverity()
//   location.path     relative to the top of the repository, no "./"
//   location.lines.begin  the issue's line, or 1 when it has none within the reviewed content
// Only reviews give objects; a file that failed or was not sent has none.
//
// Each entry's objects are rendered by prepare() on the worker and appended to an anonymous
// temporary by add(); finish() writes the report to `path` as an OutputFile (whole or not at
// all; a device is written through). A failure writes one line to standard error, "Failed to
// write Code Quality report '<path>': <reason>", and exitStatus() becomes 1.
class CodeQualitySink final : public ViewingSink {
  public:
    // `folder`: the folder as given, the prefix of every "file" in the report;
    // `folderInRepository`: where that folder lies below the top of the repository ("" or
    // "sub/dir/").
    CodeQualitySink(std::string path, std::string folder, std::string folderInRepository,
                    IssueFilter filter = {});
    ~CodeQualitySink() override;

    std::unique_ptr<PreparedEntry> prepareView(const ReviewedFile& file,
                                               const std::optional<EntryView>& view) const override;
    void addPrepared(const ReviewedFile& file, PreparedEntry& prepared) override;
    void finish(const RunSummary& summary) override;
    ExitStatus exitStatus() const override { return status; }

  private:
    std::string path;
    std::string folder;
    std::string folderInRepository;
    std::optional<SpillFile> objects;  // made at the first entry with objects
    std::size_t entriesWithObjects = 0;
    std::error_code failure;  // the temporary could not be written
    ExitStatus status = ExitStatus::Success;
};

// GitLab's severity of an issue: critical as "critical", high as "major", medium and unknown
// as "minor", low as "info".
std::string_view codeQualitySeverity(Severity severity);

/*
 * Boils each report entry down to the few fields that a pull request's review needs. The work is
 * split in two: `prepareView` builds the records of one file without touching the collected state,
 * and `addPrepared` moves them into the lists and counts. The order of the `addPrepared` calls
 * therefore sets the order of the findings.
 */
#include "forge/pull_request_findings.h"

#include <utility>

#include "report/issue_fingerprint.h"
#include "report/report_view.h"
#include "report/sarif_writer.h"
#include "report/text_escape.h"

namespace {

// Carries one file's records between the two steps: findings or an unreviewed file, or neither
// when there was no view or no issue.
struct FindingsEntry final : PreparedEntry {
    std::vector<Finding> findings;
    std::optional<UnreviewedFile> unreviewed;
};

FindingsEntry findingsOf(const std::optional<EntryView>& view, const std::string& folder) {
    FindingsEntry pieces;
    if (!view) {
        return pieces;
    }
    // A file that does not lie below the folder keeps its path as the report has it.
    const std::string below = pathBelowFolder(view->file, folder).value_or(view->file);
    if (!holdsReview(view->outcome)) {
        pieces.unreviewed = UnreviewedFile{view->file, below, view->outcome == FileOutcome::Failed,
                                           shortenedText(view->error)};
        return pieces;
    }
    IssueFingerprints fingerprints(below);
    for (const IssueView& issue : view->issues) {
        Finding finding;
        finding.file = view->file;
        finding.pathBelowFolder = below;
        finding.line = issue.line;
        finding.severity = issue.severity;
        // Computed from the full description; the shortened text could give a fingerprint that no
        // longer equals the SARIF log's.
        finding.fingerprint = fingerprints.next(issue.severity, issue.description);
        finding.description = shortenedText(issue.description);
        finding.suggestedFix = shortenedText(issue.suggestedFix);
        pieces.findings.push_back(std::move(finding));
    }
    return pieces;
}

}  // namespace

PullRequestFindings::PullRequestFindings(std::string folder, IssueFilter filter)
    : ViewingSink(std::move(filter)), folder(std::move(folder)) {}

std::unique_ptr<PreparedEntry> PullRequestFindings::prepareView(
    const ReviewedFile& /*file*/, const std::optional<EntryView>& view) const {
    return std::make_unique<FindingsEntry>(findingsOf(view, folder));
}

void PullRequestFindings::addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) {
    // The cast relies on the entry coming from `prepareView` of this class, which makes nothing
    // but FindingsEntry.
    auto& pieces = static_cast<FindingsEntry&>(prepared);
    for (Finding& finding : pieces.findings) {
        // Taken before the push, so it equals the finding's index in `counted`: after two findings
        // the next gets 2, whichever file it is from.
        finding.order = counted.size();
        // The enum's value is the index, so each severity needs its slot in `counts`.
        ++severities.counts[static_cast<std::size_t>(finding.severity)];
        counted.push_back(std::move(finding));
    }
    if (pieces.unreviewed) {
        withoutReview.push_back(std::move(*pieces.unreviewed));
    }
}

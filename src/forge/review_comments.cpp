/*
 * Builds the Markdown bodies of the comments a run posts. An inline body ends in a fingerprint
 * marker, by which a later run can recognise the issue. The summary body grows in one string: a
 * head of counts that is kept whole, then the table of issues, then the table of files without a
 * review. Both tables draw on one byte limit, so the rows of the first decide how much room the
 * second has. Rows that find no room are only counted, and a closing line reports them.
 */
#include "forge/review_comments.h"

#include <string_view>

#include "forge/comment_marker.h"
#include "report/report_view.h"
#include "report/severity.h"
#include "report/text_escape.h"

namespace {

std::string location(const std::string& path, const Finding& finding) {
    std::string text = markdownText(path);
    if (finding.line) {
        text += ':';
        text += std::to_string(*finding.line);
    }
    return text;
}

// Only 1 takes the singular: 0 gives "0 issues", 1 gives "1 issue".
std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string issueRow(const SummaryOnlyIssue& issue) {
    const Finding& finding = *issue.finding;
    return "| " + std::string(severityName(finding.severity)) + " | " +
           location(issue.path, finding) + " | " + std::string(notInlineReasonText(issue.reason)) +
           " | " + markdownTextWithCode(finding.description) + " | " +
           markdownTextWithCode(finding.suggestedFix) + " |\n";
}

std::string unreviewedRow(const UnreviewedFile& file, const std::string& folderPrefix) {
    return "| " + markdownText(folderPrefix + file.pathBelowFolder) + " | " +
           (file.failed ? "failed" : "not sent") + " | " + markdownText(file.reason) + " |\n";
}

// Rows appended while they fit; the rows left out are counted.
struct Rows {
    std::string text;
    std::size_t cut = 0;
};

}  // namespace

std::string inlineCommentBody(const Finding& finding) {
    std::string body =
        "**" + std::string(severityTitle(finding.severity)) + "**: " +
        (finding.description.empty() ? std::string("The review gives no description of this issue.")
                                     : markdownTextWithCode(finding.description));
    if (!finding.suggestedFix.empty()) {
        body += "\n\n**Suggested fix:** " + markdownTextWithCode(finding.suggestedFix);
    }
    // PostedComments::addComment() remembers only a body in which it finds this marker; without it
    // a later run could not tell that the issue is already commented.
    return body + "\n\n" + fingerprintMarker(finding.fingerprint);
}

// `facts.findings` and `facts.selection` must both be set, as they are dereferenced without a
// test.
std::string summaryCommentBody(const SummaryFacts& facts, std::size_t maxBytes) {
    const PullRequestFindings& findings = *facts.findings;
    const ReviewSelection& selection = *facts.selection;
    const RunSummary& run = findings.summary();
    const SeverityCounts& counts = findings.counts();

    std::string head = std::string(kSummaryMarker) + "\n## Code review\n\n";
    if (const ChangeSet* changes = findings.issueFilter().changeSet()) {
        head += "Changes against " + markdownText(changes->revision()) + " (merge base " +
                changes->mergeBase() + "); the issues counted are those REVIEW_FILTER=" +
                std::string(filterModeName(findings.issueFilter().filterMode())) + " keeps.\n\n";
    }
    head += "| Files | Count |\n|:--|--:|\n";
    head += "| Found | " + std::to_string(run.found) + " |\n";
    head += "| Reviewed by the model | " + std::to_string(run.fromModel) + " |\n";
    head += "| From the cache | " + std::to_string(run.fromCache) + " |\n";
    head += "| Failed | " + std::to_string(run.failed) + " |\n";
    // The rows and the budget as the Markdown summary gives them.
    head += "| " + std::string(notSentLabel(run)) + " | " + std::to_string(run.notSent) + " |\n";
    if (run.heldBack > 0) {
        head += "| " + std::string(kHeldBackLabel) + " | " + std::to_string(run.heldBack) + " |\n";
    }
    head += "\n";
    if (run.budget) {
        head += "Budget: " + run.budget->text() + "\n\n";
    }
    head += "| Severity | Issues |\n|:--|--:|\n";
    for (Severity severity : kAllSeverities) {
        head += "| " + std::string(severityTitle(severity)) +
                (severity == Severity::Unknown ? " (counted as medium)" : "") + " | " +
                std::to_string(counts[severity]) + " |\n";
    }
    head += "\nInline comments: " + std::to_string(facts.postedNow) + " posted by this run, " +
            std::to_string(selection.alreadyPosted) + " already on the pull request; " +
            plural(selection.summaryOnly.size(), "issue", "issues") + " listed below.\n\n";

    // Room kept for the line on what was cut.
    constexpr std::size_t kRoomForCutLine = 256;
    // The comparison adds instead of subtracting, so a small `maxBytes` cannot wrap around zero.
    // With a head of 600 bytes, `maxBytes` 2000 gives a limit of 1744; `maxBytes` 800 is below 600
    // + 256, so the limit is the head's own 600 and no table gets in.
    const std::size_t limit =
        maxBytes > head.size() + kRoomForCutLine ? maxBytes - kRoomForCutLine : head.size();
    // `limit` has to be worked out before this move, since it reads the size of `head`.
    std::string body = std::move(head);
    const auto appendRows = [&](const std::string& heading, const std::string& tableHead,
                                const std::vector<std::string>& rows) {
        Rows out;
        if (rows.empty()) {
            return out;
        }
        const std::string opening = heading + tableHead;
        // The heading goes in only together with a first row, so no table stands empty; otherwise
        // all its rows count as cut. The extra 1 is the newline that closes the table.
        if (body.size() + opening.size() + rows.front().size() + 1 > limit) {
            out.cut = rows.size();
            return out;
        }
        body += opening;
        for (const std::string& row : rows) {
            // After the first cut, later rows are cut even if they are short enough, so the rows
            // shown are an unbroken start of the list. With limit 1000, a body of 900 and rows of
            // 60, 50 and 20 bytes, the first fits (961), the second does not (1011), and the third
            // is cut with it: `cut` is 2.
            if (out.cut > 0 || body.size() + row.size() + 1 > limit) {
                ++out.cut;
                continue;
            }
            body += row;
        }
        body += "\n";
        return out;
    };

    std::vector<std::string> issueRows;
    for (const SummaryOnlyIssue& issue : selection.summaryOnly) {
        issueRows.push_back(issueRow(issue));
    }
    const Rows issues =
        appendRows("### Issues not commented inline\n\n",
                   "| Severity | Location | Why not inline | Description | Suggested fix |\n"
                   "|:--|:--|:--|:--|:--|\n",
                   issueRows);
    std::vector<std::string> fileRows;
    for (const UnreviewedFile& file : findings.unreviewed()) {
        fileRows.push_back(unreviewedRow(file, facts.folderPrefix));
    }
    const Rows files = appendRows("### Files without a review\n\n",
                                  "| File | Outcome | Reason |\n|:--|:--|:--|\n", fileRows);
    if (issues.cut + files.cut > 0) {
        // This line may run past `limit`, into the room kept for it.
        body += "Cut to keep this comment within " + facts.forgeName +
                "'s size: " + plural(issues.cut, "issue", "issues") + " and " +
                plural(files.cut, "file without a review", "files without a review") +
                " not shown (the JSON report has them all).\n";
    }
    // Leaves one newline at the end, whether the body stops after the head, a table or the cut
    // line.
    while (body.ends_with("\n\n")) {
        body.pop_back();
    }
    return body;
}

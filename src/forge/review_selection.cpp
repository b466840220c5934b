/*
 * Decides for each finding whether it is posted inline, listed in the summary or left alone as
 * already commented. Findings are ranked first and then tested one by one, and the first test that
 * fails names the reason. The results point into the caller's findings, which must therefore
 * outlive the selection. Once the forge has answered, addRefused() corrects the same selection, so
 * the summary has to be written after it.
 */
#include "forge/review_selection.h"

#include <algorithm>

#include "forge/comment_marker.h"

namespace {

// Worst first; issues of one rank in report order.
bool worseFirst(const Finding* a, const Finding* b) {
    const int rankA = gateRank(a->severity);
    const int rankB = gateRank(b->severity);
    return rankA != rankB ? rankA > rankB : a->order < b->order;
}

}  // namespace

std::string_view notInlineReasonText(NotInlineReason reason) {
    switch (reason) {
        case NotInlineReason::NoLine:
            return "no line given";
        case NotInlineReason::NotHeadText:
            return "the checked-out file is not the head commit's";
        case NotInlineReason::OutsideDiff:
            return "not on a line of the diff";
        case NotInlineReason::OverLimit:
            return "over the limit of inline comments";
        case NotInlineReason::Refused:
            break;
    }
    return "the line was refused as a comment's place";
}

void PostedComments::addComment(std::string path, std::string_view body) {
    if (std::optional<std::string> fingerprint = fingerprintInComment(body)) {
        posted.emplace(std::move(path), std::move(*fingerprint));
    }
}

bool PostedComments::contains(std::string_view path, std::string_view fingerprint) const {
    return posted.contains(std::make_pair(std::string(path), std::string(fingerprint)));
}

ReviewSelection selectInlineComments(const std::vector<Finding>& findings,
                                     const SelectionRules& rules) {
    std::vector<const Finding*> ordered;
    ordered.reserve(findings.size());
    for (const Finding& finding : findings) {
        ordered.push_back(&finding);
    }
    std::stable_sort(ordered.begin(), ordered.end(), worseFirst);

    ReviewSelection selection;
    for (const Finding* finding : ordered) {
        const std::string path = rules.folderPrefix + finding->pathBelowFolder;
        // This test comes before the others, so an issue commented earlier neither uses up a place
        // under `maxComments` nor turns up in the summary.
        if (rules.posted != nullptr && rules.posted->contains(path, finding->fingerprint)) {
            ++selection.alreadyPosted;
            continue;
        }
        const auto toSummary = [&](NotInlineReason reason) {
            selection.summaryOnly.push_back({finding, path, reason});
        };
        if (!finding->line) {
            toSummary(NotInlineReason::NoLine);
            continue;
        }
        // An unset `matchesHead` counts as a mismatch: without that knowledge no line number is
        // relied on.
        if (!rules.matchesHead || !rules.matchesHead(path)) {
            toSummary(NotInlineReason::NotHeadText);
            continue;
        }
        const DiffLine* line =
            rules.diff != nullptr ? rules.diff->line(path, *finding->line) : nullptr;
        if (line == nullptr) {
            toSummary(NotInlineReason::OutsideDiff);
            continue;
        }
        // Tested last, so only issues that have a place on the diff use up the limit. With
        // `maxComments` 2 and four issues of which the worst is outside the diff, the second and
        // third are posted and the fourth is over the limit.
        if (selection.toPost.size() >= rules.maxComments) {
            toSummary(NotInlineReason::OverLimit);
            continue;
        }
        selection.toPost.push_back({finding, path, *line});
    }
    return selection;
}

// `refused` must not be `selection.toPost` itself, because the loop erases from that vector.
void addRefused(ReviewSelection& selection, const std::vector<InlineComment>& refused) {
    for (const InlineComment& comment : refused) {
        selection.summaryOnly.push_back({comment.finding, comment.path, NotInlineReason::Refused});
        // Matched by the finding's address, so `refused` must point to the same findings as the
        // selection. The place set free is not given to an issue that was over the limit.
        const auto posted = std::find_if(
            selection.toPost.begin(), selection.toPost.end(),
            [&comment](const InlineComment& c) { return c.finding == comment.finding; });
        if (posted != selection.toPost.end()) {
            selection.toPost.erase(posted);
        }
    }
    // The refused issues were appended at the end, so the order is restored here; the summary cuts
    // its rows from the end.
    std::stable_sort(selection.summaryOnly.begin(), selection.summaryOnly.end(),
                     [](const SummaryOnlyIssue& a, const SummaryOnlyIssue& b) {
                         return worseFirst(a.finding, b.finding);
                     });
}

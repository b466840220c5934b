#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/diff_lines.h"
#include "forge/pull_request_findings.h"

// Why an issue that counts is not commented on its line, but listed in the summary comment.
enum class NotInlineReason {
    NoLine,       // the review gives it no usable line
    NotHeadText,  // its file in the work tree is not the head commit's, so lines may differ
    OutsideDiff,  // its line is on no hunk of the pull request's diff
    OverLimit,    // more new inline comments than REVIEW_PR_MAX_COMMENTS
    Refused,      // the forge refused the comment on that line
};

// The reason as the summary comment gives it: "not on a line of the diff", ...
std::string_view notInlineReasonText(NotInlineReason reason);

// An issue to comment on a line of the diff.
struct InlineComment {
    const Finding* finding = nullptr;
    std::string path;  // from the top of the repository
    DiffLine line;     // where it anchors; the new side's line is the issue's
};

// An issue that goes to the summary comment instead.
struct SummaryOnlyIssue {
    const Finding* finding = nullptr;
    std::string path;  // from the top of the repository
    NotInlineReason reason = NotInlineReason::OutsideDiff;
};

// The comments of this program that a pull request holds already, known by their path and the
// fingerprint in their marker.
class PostedComments {
  public:
    // Remembers the comment when its body carries an issue marker.
    void addComment(std::string path, std::string_view body);
    bool contains(std::string_view path, std::string_view fingerprint) const;
    std::size_t size() const { return posted.size(); }

  private:
    std::set<std::pair<std::string, std::string>, std::less<>> posted;
};

// What a run does with the issues that count.
struct ReviewSelection {
    std::vector<InlineComment> toPost;          // worst severity first, then in report order
    std::vector<SummaryOnlyIssue> summaryOnly;  // in the same order
    std::size_t alreadyPosted = 0;  // commented by an earlier run on the same path: left alone
};

struct SelectionRules {
    std::string folderPrefix;  // the reviewed folder from the top of the repository: "" or "a/b/"
    const DiffLineMap* diff = nullptr;
    // Whether the work tree's file at a path from the top of the repository is the head's.
    std::function<bool(std::string_view)> matchesHead;
    const PostedComments* posted = nullptr;
    std::size_t maxComments = 20;
};

// Sorts the issues worst first (gate rank, then report order) and decides each one: an issue
// already commented on its path is left alone wherever its line moved; one without a line, in a
// file that is not the head's or on no line of the diff goes to the summary; of the rest, the
// first `maxComments` are posted and the others go to the summary.
ReviewSelection selectInlineComments(const std::vector<Finding>& findings,
                                     const SelectionRules& rules);

// Moves the comments the forge refused from `toPost` to `summaryOnly` (reason Refused), which
// stays worst first.
void addRefused(ReviewSelection& selection, const std::vector<InlineComment>& refused);

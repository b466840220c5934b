/*
 * Checks which issues become inline comments and which go to the summary, and in what order.
 * Findings are paired with rules that hold the diff, a head test, the comments already posted and
 * a cap. selectInlineComments() ranks the issues and sorts them into toPost and summaryOnly, or
 * only counts those posted before. addRefused() then moves a comment the service turned down into
 * the summary. Each issue carries a distinct fingerprint, except for one pair, so the outcome can
 * be read as a list of fingerprints and reasons.
 */
#include "forge/review_selection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/comment_marker.h"

namespace {

// The path is stored relative to the folder under test, so the rules' folderPrefix has to be put
// in front before it matches the diff.
Finding finding(const std::string& path, std::optional<long> line, Severity severity,
                const std::string& fingerprint, std::size_t order) {
    Finding made;
    made.file = "./" + path;
    made.pathBelowFolder = path;
    made.line = line;
    made.severity = severity;
    made.description = fingerprint;
    made.fingerprint = fingerprint;
    made.order = order;
    return made;
}

// A flat form for both result lists, so that one comparison checks contents, reasons and order
// together.
struct Decided {
    std::string fingerprint;
    std::string where;  // "inline", or the reason's text
    bool operator==(const Decided&) const = default;
};

// Lets a failed comparison print readable entries.
std::ostream& operator<<(std::ostream& out, const Decided& decided) {
    return out << decided.fingerprint << " " << decided.where;
}

TEST(ReviewSelection, DecidesEachIssueWorstFirst) {
    DiffLineMap diff;
    diff.add(
        {"sub/a.c", "sub/a.c", {{10, 9, DiffLineKind::Context}, {11, 0, DiffLineKind::Added}}});
    diff.add({"sub/b.c", "", {{1, 0, DiffLineKind::Added}, {2, 0, DiffLineKind::Added}}});
    diff.add({"sub/merged.c", "sub/merged.c", {{5, 0, DiffLineKind::Added}}});
    PostedComments posted;
    posted.addComment("sub/a.c", "old text\n\n" + fingerprintMarker("seen"));  // not hex: ignored
    // Records fingerprint 'e' for sub/b.c only. The finding in b.c is then skipped though its line
    // differs, while the one in a.c with the same fingerprint is still posted.
    posted.addComment("sub/b.c", "**Low**: x\n\n" + fingerprintMarker(std::string(32, 'e') + ":1"));
    posted.addComment("sub/a.c", "a person's comment");
    // Fingerprints are hexadecimal in real runs; these name the issues.
    const auto fp = [](char c) { return std::string(32, c) + ":1"; };
    const std::vector<Finding> findings = {
        finding("a.c", 10, Severity::Low, fp('1'), 0),       // context line: inline
        finding("a.c", 12, Severity::Critical, fp('2'), 1),  // outside the hunks
        finding("a.c", 11, Severity::Unknown, fp('3'), 2),   // ranks with medium
        finding("b.c", 2, Severity::Medium, fp('4'), 3),     // over the cap (third of two)
        finding("b.c", std::nullopt, Severity::High, fp('5'), 4),
        finding("merged.c", 5, Severity::High, fp('6'), 5),  // not the head's text
        finding("b.c", 1, Severity::Critical, fp('e'), 6),   // commented before, line moved
        finding("a.c", 11, Severity::Critical, fp('e'), 7),  // that fingerprint, other path
    };
    // Ranked, the issues come as 2, e (b.c), e (a.c), 5, 6, 3, 4, 1. Equal severities keep their
    // given order, and Unknown counts as Medium.
    SelectionRules rules;
    rules.folderPrefix = "sub/";
    rules.diff = &diff;
    rules.matchesHead = [](std::string_view path) { return path != "sub/merged.c"; };
    rules.posted = &posted;
    // Only issues that could be posted use up the cap: 'e' in a.c and '3' take both places, so '4'
    // and '1' are over the limit while '2', '5' and '6' keep their own reasons.
    rules.maxComments = 2;
    ReviewSelection selection = selectInlineComments(findings, rules);

    std::vector<Decided> decided;
    for (const InlineComment& comment : selection.toPost) {
        decided.push_back({comment.finding->fingerprint,
                           "inline " + comment.path + ":" + std::to_string(comment.line.newLine)});
    }
    // An issue already posted appears in neither list, which leaves seven entries for eight
    // findings.
    for (const SummaryOnlyIssue& issue : selection.summaryOnly) {
        decided.push_back(
            {issue.finding->fingerprint, std::string(notInlineReasonText(issue.reason))});
    }
    EXPECT_EQ(decided, (std::vector<Decided>{
                           {fp('e'), "inline sub/a.c:11"},
                           {fp('3'), "inline sub/a.c:11"},
                           {fp('2'), "not on a line of the diff"},
                           {fp('5'), "no line given"},
                           {fp('6'), "the checked-out file is not the head commit's"},
                           {fp('4'), "over the limit of inline comments"},
                           {fp('1'), "over the limit of inline comments"},
                       }));
    EXPECT_EQ(selection.alreadyPosted, 1u);
    EXPECT_EQ(selection.toPost[0].line, (DiffLine{11, 0, DiffLineKind::Added}));

    // A refused comment moves to the summary, which stays worst first.
    addRefused(selection, {selection.toPost[1]});
    ASSERT_EQ(selection.toPost.size(), 1u);
    ASSERT_EQ(selection.summaryOnly.size(), 6u);
    // Issue '3' is Medium and came before '4', so it lands between the High '6' and '4', at index
    // 3 of 2, 5, 6, 3, 4, 1.
    EXPECT_EQ(selection.summaryOnly[3].finding->fingerprint, fp('3'));
    EXPECT_EQ(selection.summaryOnly[3].reason, NotInlineReason::Refused);
    EXPECT_EQ(selection.summaryOnly[3].path, "sub/a.c");
}

TEST(ReviewSelection, CapOfZeroPostsNothing) {
    DiffLineMap diff;
    diff.add({"a.c", "a.c", {{1, 0, DiffLineKind::Added}}});
    // The issue meets every other condition: its line is in the diff and the file matches the
    // head. The cap is therefore the only possible reason.
    const std::vector<Finding> findings = {finding("a.c", 1, Severity::High, "x", 0)};
    SelectionRules rules;
    rules.diff = &diff;
    rules.matchesHead = [](std::string_view) { return true; };
    rules.maxComments = 0;
    const ReviewSelection selection = selectInlineComments(findings, rules);
    EXPECT_TRUE(selection.toPost.empty());
    ASSERT_EQ(selection.summaryOnly.size(), 1u);
    EXPECT_EQ(selection.summaryOnly[0].reason, NotInlineReason::OverLimit);
}

}  // namespace

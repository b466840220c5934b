/*
 * Checks the text of the comments posted to a pull request: the hidden marker that carries an
 * issue's fingerprint, and the summary comment with its tables. Inline bodies are written and read
 * back, so writer and parser have to agree on the marker. Summary tests fill PullRequestFindings,
 * close it with finish(), and pass it with a selection to summaryCommentBody(). They check the
 * escaping of text from outside, the cut made at a size limit, and the rows that appear only under
 * certain counts.
 */
#include "forge/review_comments.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/comment_marker.h"

namespace {

// The accepted form: 32 lowercase hexadecimal digits, a colon and a number above 0. The table
// below breaks one of these rules at a time.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef:2";

TEST(CommentMarker, FingerprintIsReadBackOnlyFromTheProgramsOwnMarker) {
    Finding finding;
    finding.severity = Severity::High;
    finding.fingerprint = kFingerprint;
    // A model that writes a marker of its own into its text cannot plant a fingerprint.
    finding.description = "<!-- reviewer:issue ffffffffffffffffffffffffffffffff:1 -->";
    finding.suggestedFix = "use `std::span`";
    const std::string body = inlineCommentBody(finding);
    // The description's "<" has become "&lt;", so its marker is plain text and the parser finds
    // only the one added by inlineCommentBody.
    EXPECT_TRUE(body.starts_with("**High**: &lt;!-- reviewer:issue")) << body;
    // Backticks in the suggested text come out as a code element.
    EXPECT_NE(body.find("<code>std::span</code>"), std::string::npos) << body;
    EXPECT_EQ(fingerprintInComment(body), kFingerprint);

    const struct {
        std::string body;
        std::optional<std::string> fingerprint;
    } cases[] = {
        {fingerprintMarker(kFingerprint), kFingerprint},
        {"text " + fingerprintMarker("x") + " " + fingerprintMarker(kFingerprint), kFingerprint},
        {"no marker", std::nullopt},
        {"<!-- reviewer:issue 0123456789abcdef0123456789abcdef:2", std::nullopt},  // unclosed
        {fingerprintMarker("0123456789ABCDEF0123456789ABCDEF:2"), std::nullopt},   // upper case
        {fingerprintMarker("0123456789abcdef0123456789abcdef:0"), std::nullopt},
        {fingerprintMarker("0123456789abcdef0123456789abcdef"), std::nullopt},
    };
    // In the second row a malformed marker comes first; it is skipped and the search goes on to
    // the valid one, so a bad marker does not hide a good one.
    for (const auto& each : cases) {
        EXPECT_EQ(fingerprintInComment(each.body), each.fingerprint) << each.body;
    }
    EXPECT_TRUE(isSummaryComment(std::string(kSummaryMarker) + "\n## x"));
    // The marker counts only at the start of the body. A comment that quotes a summary must not be
    // taken for it.
    EXPECT_FALSE(isSummaryComment("quoted: " + std::string(kSummaryMarker)));
}

TEST(SummaryComment, StaysWithinItsLimitAndSaysWhatWasCut) {
    PullRequestFindings findings("src", {});
    std::vector<json> entries;
    json issues = json::array();
    for (int i = 0; i < 300; ++i) {
        // The text holds a pipe, which would split a table cell, and an @ that could notify
        // someone. Numbered issues let a single row be found later.
        issues.push_back({{"severity", "high"},
                          {"line", i + 1},
                          {"description", "a | pipe and @someone, issue " + std::to_string(i)}});
    }
    const json reviewed = {{"file", "src/a.c"}, {"result", {{"summary", "s"}, {"issues", issues}}}};
    findings.add({reviewed, {}});
    for (int i = 0; i < 50; ++i) {
        // An entry with "error" in its result counts as a file that failed and gets a row in the
        // files table.
        const json failed = {{"file", "src/f" + std::to_string(i) + ".c"},
                             {"result", {{"error", "API Error: timed out"}}}};
        findings.add({failed, {}});
    }
    RunSummary run;
    // One file with 300 issues plus 50 that failed.
    run.found = 51;
    findings.finish(run);
    ReviewSelection selection;
    // The selection holds pointers to the findings, so it is built after finish() and findings
    // must not be changed or destroyed while it is in use. Putting every issue in summaryOnly
    // gives the table 300 rows.
    for (const Finding& finding : findings.findings()) {
        selection.summaryOnly.push_back(
            {&finding, "lib/" + finding.pathBelowFolder, NotInlineReason::OutsideDiff});
    }
    SummaryFacts facts;
    facts.findings = &findings;
    facts.selection = &selection;
    facts.folderPrefix = "lib/";

    // A limit of 1048576 bytes is far above what these rows need, so this is the uncut text.
    const std::string whole = summaryCommentBody(facts, 1 << 20);
    EXPECT_TRUE(isSummaryComment(whole));
    EXPECT_EQ(whole.find("Cut to keep"), std::string::npos);
    EXPECT_NE(whole.find("| high | lib/a.c:300 | not on a line of the diff | a &#124; pipe and "
                         "@\u2060someone, issue 299 |"),
              std::string::npos);
    EXPECT_NE(whole.find("| lib/f49.c | failed | API Error: timed out |"), std::string::npos);

    for (const std::size_t limit : {std::size_t{4000}, std::size_t{20000}}) {
        const std::string cut = summaryCommentBody(facts, limit);
        // The limit covers the whole comment, including the line that reports the cut.
        EXPECT_LE(cut.size(), limit);
        const std::size_t line = cut.find("Cut to keep this comment within GitHub's size: ");
        ASSERT_NE(line, std::string::npos) << cut;
        // Every row either shown or counted as cut.
        std::size_t issueRows = 0;
        std::size_t fileRows = 0;
        // Each issue row contains this text once, so counting matches counts rows; the search
        // resumes one character further on to move past the last match.
        for (std::size_t at = cut.find("| high | "); at != std::string::npos;
             at = cut.find("| high | ", at + 1)) {
            ++issueRows;
        }
        for (std::size_t at = cut.find(" | failed | "); at != std::string::npos;
             at = cut.find(" | failed | ", at + 1)) {
            ++fileRows;
        }
        // Shown and cut rows must add up: with 20 issue rows and 10 file rows left, the line has
        // to say "280 issues and 40 files without a review not shown".
        EXPECT_NE(cut.find(std::to_string(300 - issueRows) + " issues and " +
                           std::to_string(50 - fileRows) + " files without a review not shown"),
                  std::string::npos)
            << cut.substr(line);
    }
}

// The files table says what the Markdown summary's says: the not-sent row's label, the row of
// files held back when there are any, and the budget when one is set.
TEST(SummaryComment, CountsTheFilesNotSentAsTheMarkdownSummaryDoes) {
    const struct {
        const char* what;
        std::optional<BudgetUse> budget;
        std::size_t heldBack;
        // Each expected text runs on to the heading of the next table, so an additional row or
        // budget line in between would fail the case.
        std::string rows;
    } cases[] = {
        {"nothing held back, no budget", std::nullopt, 0,
         "| Not sent (too large, empty or unreadable) | 3 |\n\n| Severity |"},
        {"a budget", BudgetUse{5, 5, 0, std::nullopt}, 0,
         "| Not sent (too large, empty, unreadable or over the budget) | 3 |\n\n"
         "Budget: 5 of 5 requests\n\n| Severity |"},
        {"files held back", std::nullopt, 2,
         "| Not sent (too large, empty or unreadable) | 3 |\n| " + std::string(kHeldBackLabel) +
             " | 2 |\n\n| Severity |"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        PullRequestFindings findings("src", {});
        RunSummary run;
        run.found = 3;
        // All three files found were not sent, so none failed, which is why the search text starts
        // at the "Failed" row with 0.
        run.notSent = 3;
        run.heldBack = each.heldBack;
        run.budget = each.budget;
        findings.finish(run);
        // No issue is listed, yet the severity table's heading is still expected after the counts.
        const ReviewSelection selection;
        SummaryFacts facts;
        facts.findings = &findings;
        facts.selection = &selection;
        const std::string body = summaryCommentBody(facts, 1 << 20);
        EXPECT_NE(body.find("| Failed | 0 |\n" + each.rows), std::string::npos) << body;
    }
}

}  // namespace

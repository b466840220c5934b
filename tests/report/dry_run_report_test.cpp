/*
 * Fills a DryRunPlan by hand and compares the text dryRunReport makes of it. For a file to send,
 * planRequest comes first, once per request with its key, path, bytes and tokens, and finishEntry
 * then hands over the final result. The plan yields the file list and the totals; the RunSummary
 * brings the files found and those from the cache.
 */
#include "report/dry_run_report.h"

#include <string>

#include <gtest/gtest.h>

#include "support/report_feed.h"

namespace {

using json = nlohmann::json;

// Hands the plan the entry of `path` as the run does once the file's result is final.
void finishEntry(DryRunPlan& plan, const std::string& path, json result = json::object()) {
    const json entry = {{"file", path}, {"language", 0}, {"result", std::move(result)}};
    plan.add(ReviewedFile{entry, {}, feed::outcomeOf(entry)});
}

TEST(DryRunReportTest, ListsTheLargestFilesOfManyAndCountsTheRest) {
    DryRunPlan plan;
    // 23 whole files of 1 to 23 bytes in walk order, then one cut into 4 parts of which 3 are
    // sent, a cached file, a file too large, an empty one and one that could not be read.
    for (int i = 1; i <= 23; ++i) {
        const std::string path = "f" + std::to_string(i) + ".c";
        ASSERT_TRUE(plan.planRequest("key" + std::to_string(i), path, i, 10));
        finishEntry(plan, path, {{"error", "not sent: dry run"}});
    }
    // The list shows these 4000 bytes for large.c, while the content total takes just the 3 x 1000
    // bytes planned below.
    plan.noteParts("large.c", 4000, 4);
    for (int part = 0; part < 3; ++part) {
        ASSERT_TRUE(plan.planRequest("part" + std::to_string(part), "large.c", 1000, 300));
    }
    // A key planned before returns false and adds nothing, so the requests stay at 23 + 3 = 26.
    EXPECT_FALSE(plan.planRequest("part0", "large.c", 1000, 300)) << "one content, one request";
    finishEntry(plan, "large.c");
    finishEntry(plan, "cached.c", {{"summary", "fine"}});
    finishEntry(plan, "huge.c", {{"error", "File too large for analysis: huge.c"}});
    // empty.c and locked.c end with the same error text; this note alone makes the first count as
    // empty and the second as unreadable.
    plan.noteEmpty("empty.c");
    finishEntry(plan, "empty.c", {{"error", "Could not read file or file is empty: empty.c"}});
    finishEntry(plan, "locked.c", {{"error", "Could not read file or file is empty: locked.c"}});

    RunSummary summary;
    summary.found = 28;
    summary.fromCache = 1;
    const std::string text = dryRunReport(plan, summary, BudgetUse{0, 20, 0, std::nullopt});
    std::string expected =
        "Dry run: no model request was made; no report, output or cache entry was written\n"
        "Would send:\n"
        "  large.c (4000 bytes, 3 of 4 parts)\n";
    // The list stops at 20 files: large.c, then f23 down to f5. Left out are f1 to f4, 1 + 2 + 3 +
    // 4 = 10 bytes.
    for (int i = 23; i >= 5; --i) {
        expected += "  f" + std::to_string(i) + ".c (" + std::to_string(i) + " bytes)\n";
    }
    // Bytes are 276 for the whole files plus 3000 for the parts; tokens are 23 x 10 + 3 x 300 =
    // 1130.
    expected +=
        "  ... and 4 more files (10 bytes to send)\n"
        "Files found: 28\n"
        "  from the cache: 1\n"
        "  to send: 24 (23 whole, 1 in parts)\n"
        "  not sent: 3 (1 too large, 1 empty, 1 unreadable)\n"
        "Content to send: 3276 bytes\n"
        "Estimated prompt tokens: 1130 (system prompts and content, counted as about 8 letters, 3 "
        "digits or 3 punctuation marks a token; the endpoint's own count may differ by a tenth or "
        "more)\n"
        "Requests: 26 (REVIEW_MAX_REQUESTS=20: a run would stop after 20)\n";
    EXPECT_EQ(text, expected);
}

// With so few files b.c stays ahead of the larger a.c, and without a request limit the Requests
// line ends after its number.
TEST(DryRunReportTest, AFewFilesKeepTheirWalkOrder) {
    DryRunPlan plan;
    ASSERT_TRUE(plan.planRequest("b", "b.c", 1, 5));
    finishEntry(plan, "b.c");
    ASSERT_TRUE(plan.planRequest("a", "a.c", 100, 50));
    finishEntry(plan, "a.c");
    RunSummary summary;
    summary.found = 2;
    const std::string text = dryRunReport(plan, summary, {});
    EXPECT_NE(text.find("Would send:\n  b.c (1 byte)\n  a.c (100 bytes)\nFiles found: 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  not sent: 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRequests: 2\n"), std::string::npos) << text;
}

}  // namespace

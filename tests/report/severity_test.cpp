/*
 * Follows a severity from its raw JSON value to the exit status of a run. Values become a
 * Severity, feed::tally counts them over a report, and the gate compares the counts with a
 * threshold and may write one line. The settings tests check where that threshold and the two
 * output paths come from.
 */
#include "report/severity.h"
#include "report/severity_gate.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/report_feed.h"

#include "app/setting_values.h"
#include "app/settings.h"
#include "report_fixture.h"
#include "support/scoped_env.h"

namespace {

// Case and surrounding white space do not matter, but what remains must be a whole name: "
// medium\t" is Medium, "hi gh" is Unknown. A value that is no string, even an array holding
// "high", gives Unknown instead of throwing.
TEST(SeverityTest, NormalizesNamesAndFallsBackToUnknown) {
    const struct {
        json member;
        Severity expected;
    } cases[] = {
        {"critical", Severity::Critical},
        {"CRITICAL", Severity::Critical},
        {"High", Severity::High},
        {" medium\t", Severity::Medium},
        {"low", Severity::Low},
        {"LoW", Severity::Low},
        {"", Severity::Unknown},
        {"severe", Severity::Unknown},
        {"high!", Severity::Unknown},
        {"hi gh", Severity::Unknown},
        {json(), Severity::Unknown},
        {3, Severity::Unknown},
        {json::array({"high"}), Severity::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeSeverity(c.member), c.expected) << c.member.dump();
    }
}

TEST(SeverityTest, UnknownRanksWithMedium) {
    EXPECT_GT(gateRank(Severity::Critical), gateRank(Severity::High));
    EXPECT_GT(gateRank(Severity::High), gateRank(Severity::Medium));
    // An unrecognised severity weighs as much as a medium one, so it trips a gate set to medium or
    // low but not one set to high.
    EXPECT_EQ(gateRank(Severity::Unknown), gateRank(Severity::Medium));
    EXPECT_GT(gateRank(Severity::Medium), gateRank(Severity::Low));
}

TEST(SeverityTest, CountsTheIssuesOfReviewsOnly) {
    // critical 1, high 1, medium 1 (" Medium "), low 3, unknown 3 ("severe", missing, 3).
    const SeverityCounts counts = feed::tally(fixtureReport()).issues();
    EXPECT_EQ(counts[Severity::Critical], 1u);
    EXPECT_EQ(counts[Severity::High], 1u);
    EXPECT_EQ(counts[Severity::Medium], 1u);
    EXPECT_EQ(counts[Severity::Low], 3u);
    EXPECT_EQ(counts[Severity::Unknown], 3u);
    EXPECT_EQ(counts.total(), 9u);

    // Each threshold takes in the ranks above it: high is 1 + 1 = 2, medium adds 1 medium and 3
    // unknown to reach 6, low adds 3 more for all 9.
    EXPECT_EQ(countGateIssues(counts, Severity::Critical), 1u);
    EXPECT_EQ(countGateIssues(counts, Severity::High), 2u);
    EXPECT_EQ(countGateIssues(counts, Severity::Medium), 6u);
    EXPECT_EQ(countGateIssues(counts, Severity::Low), 9u);
}

TEST(SeverityTest, CopesWithReportsThatHoldNoUsableIssue) {
    // The fifth report has an object where the list of issues belongs, the sixth a list without
    // objects. The last holds a well-formed issue, yet nothing is counted because its result also
    // carries an "error".
    const json reports[] = {
        json::array(),
        json::object(),
        json::array({1, "x", json::array()}),
        json::array({{{"file", "a.c"}, {"result", "not an object"}}}),
        json::array({{{"file", "a.c"}, {"result", {{"issues", {{"severity", "high"}}}}}}}),
        json::array({{{"file", "a.c"}, {"result", {{"issues", json::array({"high", 7})}}}}}),
        json::array(
            {{{"file", "a.c"},
              {"result", {{"error", "API Error: x"}, {"issues", {{{"severity", "high"}}}}}}}}),
    };
    for (const json& report : reports) {
        EXPECT_EQ(feed::tally(report).issues().total(), 0u) << report.dump();
    }
}

TEST(SeverityTest, GateFailsWithOneLineOnlyWhenAnIssueReachesTheThreshold) {
    const json onlyLow = json::array(
        {{{"file", "./a.c"}, {"result", {{"issues", {{{"severity", "low"}, {"line", 1}}}}}}}});
    const struct {
        json report;
        std::optional<Severity> failOn;
        int status;
        std::string line;
    } cases[] = {
        {fixtureReport(), std::nullopt, 0, ""},
        {onlyLow, Severity::Medium, 0, ""},
        {onlyLow, Severity::Low, 2,
         "Severity gate: 1 issue of severity low or worse (REVIEW_FAIL_ON=low)\n"},
        {fixtureReport(), Severity::High, 2,
         "Severity gate: 2 issues of severity high or worse (REVIEW_FAIL_ON=high)\n"},
        {json::array(), Severity::Low, 0, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(exitCode(applySeverityGate(feed::tally(c.report).issues(), c.failOn, err)),
                  c.status);
        EXPECT_EQ(err.str(), c.line);
    }
}

TEST(ReportSettingsTest, ResolveFromTheEnvironmentOrTheCommandLine) {
    const ScopedEnv sarif("REVIEW_SARIF", nullptr);
    const ScopedEnv markdown("REVIEW_MARKDOWN", "summary dir/run.md");
    const ScopedEnv failOn("REVIEW_FAIL_ON", nullptr);

    // A variable set in the environment wins over the same name on the command line.
    const Settings defaults = Settings::resolve("./reviewer --REVIEW_MARKDOWN=ignored.md");
    EXPECT_EQ(defaults.sarifPath, "");
    EXPECT_EQ(defaults.markdownPath, "summary dir/run.md");
    EXPECT_EQ(defaults.failOn, std::nullopt);

    // Neither name is set in the environment here, so the command line decides. It may join name
    // and value with "=" or a space, and HIGH is read without regard to case.
    const Settings given =
        Settings::resolve("./reviewer --REVIEW_SARIF=out/run.sarif --REVIEW_FAIL_ON HIGH");
    EXPECT_EQ(given.sarifPath, "out/run.sarif");
    EXPECT_EQ(given.failOn, Severity::High);
}

TEST(ReportSettingsTest, AnUnknownGateEndsTheResolution) {
    const ScopedEnv failOn("REVIEW_FAIL_ON", "warning");
    // Unlike an odd severity in a report, which is merely Unknown, an odd threshold is an error,
    // so a misspelt gate does not pass for one that is switched off.
    EXPECT_THROW(Settings::resolve("./reviewer"), SettingError);
}

}  // namespace

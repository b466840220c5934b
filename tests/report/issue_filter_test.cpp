// The issue filter as the writers see it: report paths mapped below the folder, the line rule
// shared with the writers, and the counts of the writers and the gate narrowed alike.

#include "report/issue_filter.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "report/html_page.h"
#include "report/markdown_summary.h"
#include "report/severity.h"
#include "report/severity_gate.h"
#include "support/git_repo.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A repository whose folder "src" changed line 2 of a.cpp (of 9) since "main"; b.cpp is new.
class IssueFilterTest : public testing::Test {
  protected:
    // Only the first version of a.cpp is committed, so the change and b.cpp exist in the working
    // tree alone. The change set has to be computed last, as it must see both writes.
    IssueFilterTest() : repo(dir.path() / "repo") {
        repo.write("src/a.cpp", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
        repo.commit({"src/a.cpp"});
        repo.write("src/a.cpp", "1\ntwo\n3\n4\n5\n6\n7\n8\n9\n");
        repo.write("src/b.cpp", "new\n");
        changes =
            std::make_shared<const ChangeSet>(ChangeSet::compute(repo.path() / "src", "main"));
    }

    // The same absolute path is put before the file names in the report and handed to the filter,
    // which needs it to map "<folder>/a.cpp" onto the changed a.cpp.
    std::string folder() const { return (repo.path() / "src").string(); }

    // One review per file with an issue on each of lines 1, 2, 6 and 9, and one without a line.
    json report() const {
        json result = json::array();
        for (const char* file : {"/a.cpp", "/b.cpp"}) {
            json issues = json::array();
            // The string "2" is no line number. If it were read as one, Added would count two
            // issues of a.cpp instead of one.
            for (const json& line : {json(1), json(2), json(6), json(9), json("2")}) {
                issues.push_back({{"severity", "high"}, {"line", line}, {"description", "d"}});
            }
            result.push_back({{"file", folder() + file},
                              {"language", 0},
                              {"result", {{"summary", "s"}, {"issues", issues}}}});
        }
        return result;
    }

    // Declared before `repo`, which is built from its path, and therefore destroyed after it.
    TempDir dir;
    GitRepo repo;
    std::shared_ptr<const ChangeSet> changes;
};

TEST_F(IssueFilterTest, EachModeNarrowsTheCountsOfTheWritersAndTheGate) {
    const struct {
        FilterMode mode;
        std::size_t counted;  // of 10
    } cases[] = {
        {FilterMode::Added, 1 + 4},        // a.cpp:2; every line of the new b.cpp
        {FilterMode::DiffContext, 2 + 4},  // a.cpp:1..5 holds 1 and 2
        {FilterMode::File, 10},
        {FilterMode::NoFilter, 10},
    };
    const json issues = report();
    EXPECT_EQ(feed::tally(issues).countedIssues().total(), 10u);
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(filterModeName(each.mode)));
        const IssueFilter filter(changes, each.mode, folder());
        const RunTally tally = feed::tally(issues, filter);
        // The filter does not drop issues from the tally: `issues()` keeps all ten, and only
        // `countedIssues()` is narrowed.
        EXPECT_EQ(tally.issues().total(), 10u);
        EXPECT_EQ(tally.countedIssues().total(), each.counted);
        // Low is the widest threshold used here and the issues are all high, so the gate's count
        // must equal the filtered total.
        EXPECT_EQ(countGateIssues(tally.countedIssues(), Severity::Low), each.counted);
        std::ostringstream err;
        EXPECT_EQ(applySeverityGate(tally.countedIssues(), Severity::High, err),
                  ExitStatus::GateTripped);
        EXPECT_EQ(err.str(), "Severity gate: " + std::to_string(each.counted) +
                                 " issues of severity high or worse (REVIEW_FAIL_ON=high)\n");
        // File leaves nothing out of this report, yet the filter still says that it can; only
        // NoFilter says no.
        EXPECT_EQ(filter.leavesOut(), each.mode != FilterMode::NoFilter);
    }
    // Without a change set nothing is left out, whatever the mode.
    EXPECT_EQ(feed::tally(issues, IssueFilter(nullptr, FilterMode::Added, folder()))
                  .countedIssues()
                  .total(),
              10u);
}

TEST_F(IssueFilterTest, TheLineLeftOutSaysHowManyCountedAndWhere) {
    const IssueFilter added(changes, FilterMode::Added, folder());
    // With all issues counted there is nothing to tell, so the line is empty.
    EXPECT_EQ(added.leftOutLine(40, 40), "");
    EXPECT_EQ(added.leftOutLine(12, 40),
              "REVIEW_FILTER=added: 12 of 40 issues lie on changed lines; the others are left "
              "out of the SARIF log, the Markdown summary and the gate");
    // The total picks the wording, not the number counted: "0 of 1 issue lies", but "12 of 40
    // issues lie".
    EXPECT_EQ(added.leftOutLine(0, 1),
              "REVIEW_FILTER=added: 0 of 1 issue lies on changed lines; the others are left "
              "out of the SARIF log, the Markdown summary and the gate");
    EXPECT_EQ(IssueFilter(changes, FilterMode::DiffContext, folder()).leftOutLine(3, 4),
              "REVIEW_FILTER=diff_context: 3 of 4 issues lie within the diff's hunks; the others "
              "are left out of the SARIF log, the Markdown summary and the gate");
}

TEST_F(IssueFilterTest, TheMarkdownSummaryNamesTheBaseAndTheMergeBase) {
    // `rev-parse` ends its output with a newline, and 40 characters keep just the hash. The
    // fixture adds no commit after the one on main, so main's tip is itself the merge base.
    const std::string mergeBase = repo.git({"rev-parse", "main"}).substr(0, 40);
    const IssueFilter filter(changes, FilterMode::Added, folder());
    const std::string summary =
        feed::markdownSummary(report(), folder(), RunSummary{}, kMarkdownSummaryLimit, filter);
    EXPECT_NE(summary.find("Changes against main (merge base " + mergeBase +
                           "); counted: the issues on added or changed lines "
                           "(REVIEW_FILTER=added)\n"),
              std::string::npos)
        << summary;
    // 1 issue of a.cpp and 4 of b.cpp, out of the ten reported.
    EXPECT_NE(summary.find("| High | 5 |"), std::string::npos) << summary;
    EXPECT_EQ(feed::markdownSummary(report(), folder(), RunSummary{}).find("Changes against"),
              std::string::npos);
}

TEST_F(IssueFilterTest, TheHtmlPageShowsOnlyTheIssuesThatCount) {
    const fs::path path = dir.path() / "review.html";
    HtmlPageSink page(path.string(), {folder(), IssueFilter(changes, FilterMode::Added, folder())});
    feed::report(report(), {&page});
    // The page has to be finished before its exit status and the file on disk are looked at. The
    // count expected below is again 1 + 4.
    page.finish(RunSummary{});
    ASSERT_EQ(page.exitStatus(), ExitStatus::Success);
    const std::string html = readWholeFile(path);
    EXPECT_NE(html.find("data-shown=\"all\">5<"), std::string::npos);
}

}  // namespace

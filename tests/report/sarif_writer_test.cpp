/*
 * Checks the SARIF 2.1.0 log made from a review report by parsing it back as JSON and comparing
 * its parts with the report that went in. The path tests call the helpers for relative paths, URIs
 * and line counts directly, and the writer tests then rely on those same results inside a whole
 * log. Most writer tests go through feed::sarifLog, with fixtureReport() or a small report built
 * in place; one drives SarifSink itself, adding reviews first and asking for the text last. The
 * validator tests at the end write logs to a temporary folder and hand them to an external script.
 */
#include "report/sarif_writer.h"

#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/text_escape.h"
#include "report_fixture.h"
#include "support/child_process.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kAbsoluteFolder = "/tmp/proj dir/.";
constexpr const char* kRoot = "file:///tmp/proj%20dir/";

// Two folders go in: "." is the prefix the report's file names carry and is cut from them, while
// the absolute one gives the root URI. The writer tests' expected paths depend on that pair.
json fixtureLog() {
    return json::parse(
        feed::sarifLog(fixtureReport(), ".", kAbsoluteFolder, fixtureSummary(), "1.0.0"));
}

// Returns a reference into the log, so the log must outlive it. at() throws when a key or the
// first run is missing, which fails the calling test.
const json& runOf(const json& log) {
    return log.at("runs").at(0);
}

// The results of a log by message text (every fixture description is distinct per file).
std::map<std::string, json> resultsByText(const json& log) {
    // Holds copies, so it does not depend on the log staying alive. Results with the same text
    // collapse into one entry, the last winning: the repeated finding of the fixture appears once
    // here, which is why counts are taken from the results array instead.
    std::map<std::string, json> byText;
    for (const json& result : runOf(log).at("results")) {
        byText[result.at("message").at("text").get<std::string>()] = result;
    }
    return byText;
}

TEST(SarifPathTest, PathsBelowTheFolder) {
    const struct {
        const char* folder;
        const char* file;
        // nullopt stands for a file that is not below the folder. The prefix has to end at a
        // separator, so "src" does not match "srcx/a.c", and the folder itself is not below
        // itself. Several trailing slashes count as one: "a//" and "a//b/c.cpp" give "b/c.cpp".
        std::optional<std::string> below;
    } cases[] = {
        {".", "./src/a.cpp", "src/a.cpp"},
        {"./", "./src/a.cpp", "src/a.cpp"},
        {"/abs/proj", "/abs/proj/x.lua", "x.lua"},
        {"/abs/proj/", "/abs/proj/sub dir/x.lua", "sub dir/x.lua"},
        {"a//", "a//b/c.cpp", "b/c.cpp"},
        {"proj", "proj/x.h", "x.h"},
        {"src", "srcx/a.c", std::nullopt},
        {"/abs/proj", "/elsewhere/a.c", std::nullopt},
        {"/abs/proj", "/abs/proj", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathBelowFolder(c.file, c.folder), c.below) << c.folder << " + " << c.file;
    }
}

TEST(SarifPathTest, EscapesEverythingButUnreservedAndSlash) {
    // Escaping works byte by byte with upper-case hex digits: a two-byte letter becomes two
    // escapes, and a byte such as 0xFF that is not valid UTF-8 still gets one. The percent sign is
    // escaped too, so "100%.c" gives "100%25.c" and decoding restores the name.
    const struct {
        const char* path;
        const char* uri;
    } cases[] = {
        {"src/A-Z_a.z~09.cpp", "src/A-Z_a.z~09.cpp"},
        {"a b.c", "a%20b.c"},
        {"\xC3\xA9t\xC3\xA9.lua", "%C3%A9t%C3%A9.lua"},
        {"100%.c", "100%25.c"},
        {"#?[]@!$&'()*+,;=:", "%23%3F%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
        {"back\\slash", "back%5Cslash"},
        {"\xFF\x01", "%FF%01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uriEscapePath(c.path), c.uri) << c.path;
    }
    // The result ends in exactly one slash, even for "/" itself. Without it, resolving a relative
    // URI against the base would replace the last folder name. Dot segments are resolved first:
    // "/a/./c/../b" gives "/a/b/".
    EXPECT_EQ(folderUri("/tmp/proj dir/."), "file:///tmp/proj%20dir/");
    EXPECT_EQ(folderUri("/a/b/"), "file:///a/b/");
    EXPECT_EQ(folderUri("/a/./c/../b"), "file:///a/b/");
    EXPECT_EQ(folderUri("/"), "file:///");
}

TEST(SarifWriterTest, DescribesTheToolWithOneRulePerSeverity) {
    const json log = fixtureLog();
    EXPECT_EQ(log.at("version"), "2.1.0");
    EXPECT_TRUE(log.at("$schema").get<std::string>().ends_with("sarif-2.1.0.json"));
    ASSERT_EQ(log.at("runs").size(), 1u);
    const json& driver = runOf(log).at("tool").at("driver");
    EXPECT_EQ(driver.at("name"), "reviewer");
    EXPECT_EQ(driver.at("version"), "1.0.0");

    // The order is part of the check, since results point at rules by index. Five severities map
    // to three levels: critical and high share "error", and unknown ranks as "warning" beside
    // medium.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"review/critical", "error"}, {"review/high", "error"},      {"review/medium", "warning"},
        {"review/low", "note"},       {"review/unknown", "warning"},
    };
    const json& rules = driver.at("rules");
    // Stops the test on a wrong size, because rules[i] on a const array is not range checked.
    ASSERT_EQ(rules.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rules[i].at("id"), expected[i].first);
        EXPECT_EQ(rules[i].at("defaultConfiguration").at("level"), expected[i].second);
        for (const char* text : {"shortDescription", "fullDescription", "help"}) {
            EXPECT_FALSE(rules[i].at(text).at("text").get<std::string>().empty());
        }
    }
}

TEST(SarifWriterTest, OneResultPerIssueWithRuleLevelAndMessage) {
    const json log = fixtureLog();
    const json& results = runOf(log).at("results");
    ASSERT_EQ(results.size(), 9u);  // 7 + 2 issues; "issues": "none" gives none
    const json& rules = runOf(log).at("tool").at("driver").at("rules");
    for (const json& result : results) {
        // A result names its rule twice, by index and by id, and repeats the level. Looking the
        // rule up by index and comparing the other two shows that the three agree; an index past
        // the rules makes at() throw.
        const std::size_t index = result.at("ruleIndex");
        EXPECT_EQ(result.at("ruleId"), rules.at(index).at("id"));
        EXPECT_EQ(result.at("level"), rules.at(index).at("defaultConfiguration").at("level"));
    }

    const std::map<std::string, json> byText = resultsByText(log);
    // The message is the description, then a blank line and "Suggested fix: " with the fix when
    // there is one. An issue without a description gets a fixed sentence, so its text is not
    // empty. A severity that is missing or not recognised falls under review/unknown rather than
    // dropping the issue.
    const struct {
        std::string text;
        const char* rule;
    } cases[] = {
        {std::string(kHostileDescription) + "\n\nSuggested fix: " + kHostileFix, "review/critical"},
        {"Line given as a string\n\nSuggested fix: Give the line as a number", "review/high"},
        {"Line zero", "review/medium"},
        {"No line at all", "review/low"},
        {"Unknown severity", "review/unknown"},
        {"No severity, a fractional line", "review/unknown"},
        {"The review gives no description of this issue.", "review/unknown"},
    };
    for (const auto& c : cases) {
        // Ends the test with the missing text named, before at() would throw without saying which
        // one it was.
        ASSERT_TRUE(byText.contains(c.text)) << c.text;
        EXPECT_EQ(byText.at(c.text).at("ruleId"), c.rule) << c.text;
    }
}

TEST(SarifWriterTest, LocatesRelativeToTheRootWithALineOnlyWhenItIsOne) {
    const json log = fixtureLog();
    EXPECT_EQ(runOf(log).at("originalUriBaseIds").at("SRCROOT").at("uri"), kRoot);

    const std::map<std::string, json> byText = resultsByText(log);
    // A line counts only when it is a positive integer. Zero, a negative number, a fraction, a
    // string and a missing line give a result that names the file but no region.
    const std::map<std::string, std::optional<int>> lines = {
        {std::string(kHostileDescription) + "\n\nSuggested fix: " + kHostileFix, 12},
        {"Line given as a string\n\nSuggested fix: Give the line as a number", std::nullopt},
        {"Line zero", std::nullopt},
        {"No line at all", std::nullopt},
        {"Unknown severity", std::nullopt},  // -3
        {"No severity, a fractional line", std::nullopt},
        {"The review gives no description of this issue.", 5},
    };
    for (const auto& [text, line] : lines) {
        const json& physical = byText.at(text).at("locations").at(0).at("physicalLocation");
        EXPECT_EQ(physical.at("artifactLocation"),
                  json({{"uri", "src/a%20b%20%C3%A9t%C3%A9.cpp"}, {"uriBaseId", "SRCROOT"}}));
        if (line) {
            // Comparing the whole object also shows that the region holds nothing besides
            // startLine.
            EXPECT_EQ(physical.at("region"), json({{"startLine", *line}})) << text;
        } else {
            EXPECT_FALSE(physical.contains("region")) << text;
        }
    }
}

TEST(SarifWriterTest, ARegionOnlyForALineWithinTheReviewedContent) {
    json issues = json::array();
    // For content of three lines, 3 is the last line accepted and 4 the first refused. Each
    // description is its own line number, which keeps the issues distinct.
    for (const int line : {1, 3, 4, 1000}) {
        issues.push_back(
            {{"severity", "low"}, {"line", line}, {"description", std::to_string(line)}});
    }
    const json three = {{"file", "./three.c"}, {"result", {{"issues", issues}}}};
    const json unknown = {{"file", "./unknown.c"}, {"result", {{"issues", issues}}}};
    SarifSink sink("", ".", "/p", "1.0.0");
    sink.add({three, "a\nb\nc", FileOutcome::Reviewed});
    sink.add({unknown, "",
              FileOutcome::Reviewed});  // handed over without its content: every line is kept
    const json log = json::parse(sink.text(RunSummary{}));
    std::vector<std::string> regions;
    // Reduces each result to "uri:line", with "-" for no region, so one comparison covers both
    // files and the order of their results.
    for (const json& result : runOf(log).at("results")) {
        const json& physical = result.at("locations").at(0).at("physicalLocation");
        regions.push_back(physical.at("artifactLocation").at("uri").get<std::string>() + ":" +
                          (physical.contains("region")
                               ? std::to_string(physical.at("region").at("startLine").get<long>())
                               : "-"));
    }
    // A line past the end costs the result its region, not its place in the log: three.c still has
    // four entries, the last two without a line.
    EXPECT_EQ(regions, (std::vector<std::string>{"three.c:1", "three.c:3", "three.c:-", "three.c:-",
                                                 "unknown.c:1", "unknown.c:3", "unknown.c:4",
                                                 "unknown.c:1000"}));
}

TEST(SarifWriterTest, LinesAreCountedAsEditorsShowThem) {
    // A final newline ends the last line and does not start another, so "a\nb" and "a\nb\n" both
    // have 2. A "\r\n" pair counts once.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"x", 1}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}, {"\n\n\n", 3},
    };
    for (const auto& [content, lines] : cases) {
        EXPECT_EQ(lineCountOf(content), lines) << content;
    }
}

TEST(SarifWriterTest, FingerprintsIgnoreTheLineButTellRepeatsApart) {
    // Collects the fingerprints in the order of the results, which the checks below by index rely
    // on.
    const auto fingerprints = [](const json& report) {
        std::vector<std::string> all;
        const json log = json::parse(feed::sarifLog(report, ".", "/p", RunSummary{}, "1.0.0"));
        for (const json& result : runOf(log).at("results")) {
            all.push_back(result.at("partialFingerprints").at("reviewFingerprint/v1"));
        }
        return all;
    };
    // A fingerprint is 32 characters of digest, a colon and the number of the occurrence. The
    // suffix is what keeps two identical findings in one file distinct, so the set below still has
    // 9 members.
    const std::vector<std::string> original = fingerprints(fixtureReport());
    ASSERT_EQ(original.size(), 9u);
    EXPECT_EQ(std::set<std::string>(original.begin(), original.end()).size(), 9u);
    // The repeated finding of dup.lua: one digest, two occurrences.
    EXPECT_EQ(original[7].substr(0, 32), original[8].substr(0, 32));
    EXPECT_TRUE(original[7].ends_with(":1"));
    EXPECT_TRUE(original[8].ends_with(":2"));

    json moved = fixtureReport();
    moved[0]["result"]["issues"][0]["line"] = 40;  // the code moved
    EXPECT_EQ(fingerprints(moved), original);

    // Description, severity and file name are changed one at a time, each from a fresh fixture, so
    // that each is shown to alter the digest by itself.
    json reworded = fixtureReport();
    reworded[0]["result"]["issues"][0]["description"] = "Another finding";
    EXPECT_NE(fingerprints(reworded)[0], original[0]);
    json rerated = fixtureReport();
    rerated[0]["result"]["issues"][0]["severity"] = "high";
    EXPECT_NE(fingerprints(rerated)[0], original[0]);
    json renamed = fixtureReport();
    renamed[0]["file"] = "./src/other.cpp";
    EXPECT_NE(fingerprints(renamed)[0], original[0]);
}

TEST(SarifWriterTest, PerFileErrorsAreNotificationsOfTheInvocation) {
    const json log = fixtureLog();
    const json& invocations = runOf(log).at("invocations");
    ASSERT_EQ(invocations.size(), 1u);
    // Still successful although one file failed, because others in the run were reviewed.
    EXPECT_EQ(invocations[0].at("executionSuccessful"), true);
    const json& notifications = invocations[0].at("toolExecutionNotifications");
    ASSERT_EQ(notifications.size(), 3u);
    // Compared by position. A failed request is an "error"; a file that was too large, or empty or
    // unreadable, is a "warning".
    const struct {
        const char* level;
        const char* text;
        const char* uri;
    } expected[] = {
        {"error", "API Error: HTTP request failed with status 500", "src/lost.cs"},
        {"warning", "File too large for analysis: ./big.cpp", "big.cpp"},
        {"warning", "Could not read file or file is empty: ./empty.h", "empty.h"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(notifications[i].at("level"), expected[i].level);
        EXPECT_EQ(notifications[i].at("message").at("text"), expected[i].text);
        EXPECT_EQ(notifications[i]
                      .at("locations")
                      .at(0)
                      .at("physicalLocation")
                      .at("artifactLocation")
                      .at("uri"),
                  expected[i].uri);
    }
}

TEST(SarifWriterTest, ExecutionFailsOnlyWhenFilesWereFoundAndNoneReviewed) {
    const struct {
        std::size_t found, fromModel, fromCache;
        bool successful;
    } cases[] = {
        {0, 0, 0, true},   // a folder without sources
        {3, 0, 0, false},  // everything failed or was not sent
        {3, 0, 1, true},
        {3, 1, 0, true},
    };
    // The report passed in is empty, so the counters alone decide: the run succeeds when nothing
    // was found or when fromModel and fromCache are not both 0.
    for (const auto& c : cases) {
        RunSummary summary;
        summary.found = c.found;
        summary.fromModel = c.fromModel;
        summary.fromCache = c.fromCache;
        const json log = json::parse(feed::sarifLog(json::array(), ".", "/p", summary, "1.0.0"));
        EXPECT_EQ(runOf(log).at("invocations").at(0).at("executionSuccessful"), c.successful)
            << c.found << " found, " << c.fromModel << " from the model, " << c.fromCache
            << " cached";
    }
}

TEST(SarifWriterTest, InvalidUtf8InANameGivesValidOutput) {
    const json report = json::array(
        {{{"file", "./bad\xFF.c"}, {"result", {{"error", "API Error: bad\xFF name"}}}},
         {{"file", "./ok.c"},
          {"result", {{"issues", {{{"severity", "low"}, {"description", "x\xC0\xAFy"}}}}}}}});
    const std::string text = feed::sarifLog(report, ".", "/p", RunSummary{}, "1.0.0");
    // validUtf8 replaces invalid sequences, so getting the same text back means the log held none.
    EXPECT_EQ(validUtf8(text), text);
    const json log = json::parse(text);
    const json& notification =
        runOf(log).at("invocations").at(0).at("toolExecutionNotifications").at(0);
    // The same bad byte is treated in two ways: in a message it becomes U+FFFD, the bytes EF BF
    // BD, while in a URI it is kept as "%FF" and still identifies the real file name.
    EXPECT_EQ(notification.at("message").at("text"), "API Error: bad\xEF\xBF\xBD name");
    EXPECT_EQ(
        notification.at("locations").at(0).at("physicalLocation").at("artifactLocation").at("uri"),
        "bad%FF.c");
}

// The logs the tests make, checked by the SARIF Multitool through scripts/validate-sarif.sh.
TEST(SarifValidatorTest, TheMultitoolFindsNoError) {
    const TempDir dir;
    // Two files found and none reviewed, so this log takes the form with executionSuccessful
    // false, which the fixture's log does not cover.
    RunSummary nothingReviewed;
    nothingReviewed.found = 2;
    nothingReviewed.failed = 1;
    nothingReviewed.notSent = 1;
    const json failures =
        json::array({{{"file", "/abs/p/x.c"}, {"result", {{"error", "API Error: timed out"}}}},
                     {{"file", "/abs/p/y.c"},
                      {"result", {{"error", "File too large for analysis: /abs/p/y.c"}}}}});
    // Three shapes of log: results with notifications, notifications alone, and neither.
    const std::vector<std::string> logs = {
        dir.write("fixture.sarif",
                  feed::sarifLog(fixtureReport(), ".", kAbsoluteFolder, fixtureSummary(), "1.0.0"))
            .string(),
        dir.write("failed.sarif",
                  feed::sarifLog(failures, "/abs/p", "/abs/p", nothingReviewed, "1.0.0"))
            .string(),
        dir.write("empty.sarif", feed::sarifLog(json::array(), ".", "/p", RunSummary{}, "1.0.0"))
            .string(),
    };
    ChildOptions options;
    options.args = logs;
    options.timeoutSeconds = 280;
    const ChildResult result = runChild(REVIEWER_SOURCE_DIR "/scripts/validate-sarif.sh", options);
    // Status 77 is the customary exit code for a skipped test. The test is then skipped, so a
    // machine that cannot install the validator does not report a failure.
    if (result.exitStatus == 77) {
        GTEST_SKIP() << "The SARIF validator could not be installed:\n" << result.err;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    for (const std::string& log : logs) {
        // Asks for a line of its own for each log, since exit status 0 alone would not show that
        // each one was checked.
        EXPECT_NE(result.out.find(log + ": valid: 0 errors"), std::string::npos) << result.out;
    }
    std::cout << result.out;
}

// The check itself must fail on a faulty log, including one the validator cannot read at all.
TEST(SarifValidatorTest, TheScriptFailsOnAnErrorAndOnAnUnreadableLog) {
    const TempDir dir;
    json withoutLocation = fixtureLog();
    withoutLocation["runs"][0]["results"][0].erase("locations");  // GitHub needs one
    json badLevel = fixtureLog();
    // "severe" is not one of the levels SARIF defines. Unlike the missing location, which is
    // reported as INVALID on standard output, it leaves the validator silent, and the script must
    // turn that silence into an error.
    badLevel["runs"][0]["results"][0]["level"] = "severe";
    const std::string faulty = dir.write("faulty.sarif", withoutLocation.dump()).string();
    const std::string unreadable = dir.write("unreadable.sarif", badLevel.dump()).string();

    ChildOptions options;
    // The faulty log comes first, and both messages are expected below, so the script has to carry
    // on after its first failure.
    options.args = {faulty, unreadable};
    options.timeoutSeconds = 280;
    const ChildResult result = runChild(REVIEWER_SOURCE_DIR "/scripts/validate-sarif.sh", options);
    if (result.exitStatus == 77) {
        GTEST_SKIP() << "The SARIF validator could not be installed:\n" << result.err;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find(faulty + ": INVALID: "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(unreadable + ": the validator reported nothing at all"),
              std::string::npos)
        << result.err;
}

}  // namespace

#include "report/code_quality.h"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "report/text_escape.h"
#include "report_fixture.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace {

// The report `entries` make when fed through a sink for the folder "." lying at "sub/" in its
// repository; each entry comes with its content (empty: none read).
json codeQualityOf(const std::vector<std::pair<json, std::string>>& entries,
                   const std::string& folderInRepository = "sub/") {
    const TempDir dir;
    const std::string path = (dir.path() / "gl-code-quality-report.json").string();
    CodeQualitySink sink(path, ".", folderInRepository);
    for (const auto& [entry, content] : entries) {
        sink.add({entry, content, feed::outcomeOf(entry)});
    }
    sink.finish({});
    EXPECT_EQ(sink.exitStatus(), ExitStatus::Success);
    return json::parse(readWholeFile(path));
}

json fixtureCodeQuality() {
    std::vector<std::pair<json, std::string>> entries;
    for (const json& entry : fixtureReport()) {
        entries.emplace_back(entry, "");
    }
    return codeQualityOf(entries);
}

json review(const std::string& file, const json& issues) {
    return {{"file", file},
            {"language", 0},
            {"result", {{"md5", "0cc175b9c0f1b6a831c399e269772661"}, {"issues", issues}}}};
}

TEST(CodeQualitySeverity, FollowsGitLabsScale) {
    const std::map<Severity, std::string> expected = {
        {Severity::Critical, "critical"}, {Severity::High, "major"}, {Severity::Medium, "minor"},
        {Severity::Unknown, "minor"},     {Severity::Low, "info"},
    };
    for (const Severity severity : kAllSeverities) {
        EXPECT_EQ(codeQualitySeverity(severity), expected.at(severity)) << severityName(severity);
    }
}

// One object per issue of every review, none for a review without an issue array or for a file
// that got no review; paths from the top of the repository; the line when usable, else 1.
TEST(CodeQualityReport, HoldsOneObjectPerIssueWithGitLabsFields) {
    const json report = fixtureCodeQuality();
    ASSERT_TRUE(report.is_array());
    const std::string spaced = std::string("sub/") + (kFixtureSpacedFile + 2);
    using Row = std::tuple<std::string, std::string, std::string, long>;  // path, check, severity
    const std::multimap<std::string, Row> expected = {
        {shortenedText(kHostileDescription), {spaced, "review/critical", "critical", 12}},
        {"Line given as a string", {spaced, "review/high", "major", 1}},
        {"Line zero", {spaced, "review/medium", "minor", 1}},
        {"No line at all", {spaced, "review/low", "info", 1}},
        {"Unknown severity", {spaced, "review/unknown", "minor", 1}},
        {"No severity, a fractional line", {spaced, "review/unknown", "minor", 1}},
        {"The review gives no description of this issue.", {spaced, "review/unknown", "minor", 5}},
        {"Same finding", {"sub/src/dup.lua", "review/low", "info", 1}},
        {"Same finding", {"sub/src/dup.lua", "review/low", "info", 9}},
    };
    std::multimap<std::string, Row> found;
    std::set<std::string> fingerprints;
    const std::regex hexDigest("[0-9a-f]{32}");
    for (const json& object : report) {
        EXPECT_EQ(object.size(), 5u) << object;
        found.emplace(object.at("description"),
                      Row{object.at("location").at("path"), object.at("check_name"),
                          object.at("severity"), object.at("location").at("lines").at("begin")});
        const std::string fingerprint = object.at("fingerprint");
        EXPECT_TRUE(std::regex_match(fingerprint, hexDigest)) << fingerprint;
        EXPECT_TRUE(fingerprints.insert(fingerprint).second) << "repeated: " << object;
    }
    EXPECT_EQ(found, expected);
}

// A fingerprint names path, rule, description and occurrence, never the line: an issue that
// moves keeps it, one in another file or of another severity gets another.
TEST(CodeQualityReport, FingerprintsFollowTheIssueNotItsLine) {
    const auto fingerprints = [](const std::string& file, const json& issues) {
        std::vector<std::string> found;
        for (const json& object : codeQualityOf({{review(file, issues), ""}})) {
            found.push_back(object.at("fingerprint"));
        }
        return found;
    };
    const json issue = {{"severity", "high"}, {"line", 3}, {"description", "Leak"}};
    json moved = issue;
    moved["line"] = 30;
    json lower = issue;
    lower["severity"] = "low";
    const std::string here = fingerprints("./a.cpp", json::array({issue})).at(0);
    EXPECT_EQ(fingerprints("./a.cpp", json::array({moved})).at(0), here);
    EXPECT_NE(fingerprints("./b.cpp", json::array({issue})).at(0), here);
    EXPECT_NE(fingerprints("./a.cpp", json::array({lower})).at(0), here);
    // The first of two equal issues keeps the fingerprint it had alone.
    const std::vector<std::string> twice = fingerprints("./a.cpp", json::array({issue, moved}));
    EXPECT_EQ(twice.at(0), here);
    EXPECT_NE(twice.at(1), here);
}

// Given the content, a line past its end is no line; a long description is cut; a folder at
// the top of the repository adds nothing before the path.
TEST(CodeQualityReport, LinesWithinTheContentAndDescriptionsCut) {
    const std::string longText(5000, 'x');
    const json entry = review("./top.cpp", {{{"severity", "medium"}, {"line", 3}},
                                            {{"severity", "medium"}, {"line", 4}},
                                            {{"severity", "medium"}, {"description", longText}}});
    const json report = codeQualityOf({{entry, "one\ntwo\nthree"}}, "");
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].at("location"), json::parse(R"({"path":"top.cpp","lines":{"begin":3}})"));
    EXPECT_EQ(report[1].at("location").at("lines").at("begin"), 1);
    EXPECT_EQ(report[2].at("description"), shortenedText(longText));
    EXPECT_EQ(shortenedText(longText), std::string(1999, 'x') + "\xE2\x80\xA6");
}

TEST(CodeQualityReport, RunWithoutIssuesIsAnEmptyArray) {
    const TempDir dir;
    const std::string path = (dir.path() / "cq.json").string();
    CodeQualitySink sink(path, ".", "");
    sink.add({review("./a.cpp", json::array()), "", FileOutcome::Reviewed});
    sink.finish({});
    EXPECT_EQ(readWholeFile(path), "[]\n");
}

TEST(CodeQualityReport, UnwritablePathGivesOneLineAndStatusOne) {
    const TempDir dir;
    const std::string path = (dir.path() / "missing" / "cq.json").string();
    CodeQualitySink sink(path, ".", "");
    sink.add({fixtureReport()[0], "", feed::outcomeOf(fixtureReport()[0])});
    testing::internal::CaptureStderr();
    sink.finish({});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink.exitStatus(), ExitStatus::Failure);
    EXPECT_EQ(err,
              "Failed to write Code Quality report '" + path + "': No such file or directory\n");
}

}  // namespace

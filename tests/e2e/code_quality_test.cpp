// REVIEW_CODE_QUALITY: the Code Quality report a GitLab job declares as an artifact, checked
// against a JSON Schema of GitLab's documented fields, against git's own diff and the SARIF log
// of the same run, across runs, and where it is written.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = REVIEWER_SOURCE_DIR "/tests/e2e/code_quality.schema.json";

// Validates the reports against the schema; skips that part when python3-jsonschema is missing.
void expectValidCodeQuality(const std::vector<std::string>& reports) {
    ChildOptions options;
    options.args = {kSchema};
    options.args.insert(options.args.end(), reports.begin(), reports.end());
    const ChildResult result =
        runChild(REVIEWER_SOURCE_DIR "/scripts/validate-json-schema.py", options);
    if (result.exitStatus == 77) {
        GTEST_SKIP() << "python3-jsonschema is not installed; the reports were not validated";
    }
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    for (const std::string& report : reports) {
        EXPECT_NE(result.out.find(report + ": valid\n"), std::string::npos) << result.out;
    }
}

// Marked lines whose severity cycles through the four names and "none" (an issue without one).
// The model below reports one issue per such line, plus one issue without a line.
std::string marked(const std::string& name, int from, int to) {
    static const char* const kSeverities[] = {"critical", "high", "medium", "low", "none"};
    return markedLines(name, from, to, [](int n) { return kSeverities[n % 5]; });
}

// (path, first line) -> fingerprint of every object, failing on a repeated fingerprint.
std::map<std::pair<std::string, long>, std::string> fingerprintsByPlace(const json& report) {
    std::map<std::pair<std::string, long>, std::string> byPlace;
    std::set<std::string> seen;
    for (const json& object : report) {
        const std::string fingerprint = object.at("fingerprint");
        EXPECT_TRUE(seen.insert(fingerprint).second) << "repeated: " << object;
        byPlace[{object.at("location").at("path"), object.at("location").at("lines").at("begin")}] =
            fingerprint;
    }
    return byPlace;
}

// A repository whose folder "app" a branch changed: lines added in the middle of one file, one
// line edited in another, a file outside the folder changed too.
class CodeQualityRun : public testing::Test {
  protected:
    CodeQualityRun() : repo(dir.path() / "repo") {
        repo.write("app/a.cpp", marked("a", 1, 10));
        repo.write("app/lib/b.cpp", marked("b", 1, 6));
        repo.write("other/c.cpp", marked("c", 1, 3));
        repo.commit({"app/a.cpp", "app/lib/b.cpp", "other/c.cpp"});
        repo.git({"checkout", "-q", "-b", "feature"});
        repo.write("app/a.cpp", marked("a", 1, 3) + marked("new", 1, 4) + marked("a", 4, 10));
        repo.write("app/lib/b.cpp", marked("b", 1, 1) + marked("edited", 2, 2) + marked("b", 3, 6));
        repo.write("other/c.cpp", marked("c", 1, 4));
        repo.commit({"app/a.cpp", "app/lib/b.cpp", "other/c.cpp"});
    }

    // A run from the top of the repository over "app", REVIEW_FILTER=added.
    RunConfig config(const loopback::Server& model) const {
        RunConfig config;
        config.workingDirectory = repo.path().string();
        config.folder = "app";
        config.cachePath = (dir.path() / "cache.db").string();
        config.apiUrl = modelUrl(model);
        config.env["REVIEW_BASE"] = "main";
        config.env["REVIEW_JOBS"] = "4";  // the objects are made on the workers
        config.env["REVIEW_CODE_QUALITY"] = "gl-code-quality-report.json";
        config.env["REVIEW_SARIF"] = (dir.path() / "run.sarif").string();
        return config;
    }
    fs::path reportFile() const { return repo.path() / "gl-code-quality-report.json"; }

    TempDir dir;
    GitRepo repo;
};

TEST_F(CodeQualityRun, OneObjectPerCountedIssueStableAcrossRunsAndMoves) {
    loopback::Server model(findingPerMarkedLine("", true));
    const RunConfig first = config(model);
    ChildResult run = runReviewer(first);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectHygienic(run, first);
    expectValidCodeQuality({reportFile().string()});
    const std::string firstBytes = readWholeFile(reportFile());
    const json report = json::parse(firstBytes);

    // Exactly the issues on the lines git's diff adds, paths from the top of the repository.
    std::set<std::pair<std::string, long>> expected;
    for (const auto& [file, lines] : repo.hunkLinesSince("app", "main", 0)) {
        for (const long line : lines) {
            expected.insert({"app/" + file, line});
        }
    }
    std::map<std::pair<std::string, long>, std::string> byPlace = fingerprintsByPlace(report);
    std::set<std::pair<std::string, long>> places;
    for (const auto& [place, fingerprint] : byPlace) {
        places.insert(place);
    }
    EXPECT_EQ(expected.size(), 5u);  // four lines added to a.cpp, one edited in b.cpp
    EXPECT_EQ(places, expected);
    EXPECT_EQ(report.size(), expected.size());
    // The SARIF log of the same run counts the same issues at the same places.
    const json sarif = json::parse(readWholeFile(dir.path() / "run.sarif"));
    std::set<std::pair<std::string, long>> sarifPlaces;
    for (const json& result : sarif.at("runs").at(0).at("results")) {
        const json& where = result.at("locations").at(0).at("physicalLocation");
        sarifPlaces.insert({"app/" + where.at("artifactLocation").at("uri").get<std::string>(),
                            where.at("region").at("startLine").get<long>()});
    }
    EXPECT_EQ(sarifPlaces, expected);

    // A second run (every review from the cache) writes the same bytes.
    run = runReviewer(first);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(readWholeFile(reportFile()), firstBytes);

    // A line put at the top of a.cpp moves its issues down one line: same fingerprints. The run
    // starts inside the folder, given as ".": the paths still start at the top of the repository.
    repo.write("app/a.cpp",
               "// top\n" + marked("a", 1, 3) + marked("new", 1, 4) + marked("a", 4, 10));
    repo.commit({"app/a.cpp"});
    RunConfig inside = first;
    inside.workingDirectory = (repo.path() / "app").string();
    inside.folder = ".";
    inside.env["REVIEW_CODE_QUALITY"] = reportFile().string();
    run = runReviewer(inside);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::map<std::pair<std::string, long>, std::string> moved;
    for (const auto& [place, fingerprint] : byPlace) {
        moved[{place.first, place.second + (place.first == "app/a.cpp" ? 1 : 0)}] = fingerprint;
    }
    EXPECT_EQ(fingerprintsByPlace(json::parse(readWholeFile(reportFile()))), moved);
}

// Written as the other outputs are: through a device, after the run's lines; a failure is one
// line and status 1, the report file written all the same. Outside a work tree the paths are
// the folder's own.
TEST(CodeQualityOutput, DevicesAreWrittenThroughAndAFailureIsOneLine) {
    Workspace project;
    project.write("src/a.cpp", marked("a", 1, 2));
    loopback::Server model(findingPerMarkedLine("", true));
    RunConfig config = project.config(model);
    config.env["REVIEW_CODE_QUALITY"] = "/dev/stdout";
    ChildResult run = runReviewer(config);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::size_t completion = run.out.find(kCompletionLine);
    ASSERT_NE(completion, std::string::npos) << run.out;
    const json written = json::parse(run.out.substr(run.out.find("\n[", completion)));
    ASSERT_EQ(written.size(), 3u);
    for (const json& object : written) {
        EXPECT_EQ(object.at("location").at("path"), "src/a.cpp");
    }

    config.env["REVIEW_CODE_QUALITY"] = "/dev/full";
    run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err,
              "Failed to write Code Quality report '/dev/full': No space left on device\n");
    EXPECT_NE(run.out.find(kCompletionLine), std::string::npos);
    EXPECT_TRUE(readReport(project.folder()).has_value());
}

}  // namespace
}  // namespace e2e

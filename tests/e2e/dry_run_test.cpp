// REVIEW_DRY_RUN=1: what it says a run would send is what the next run sends, counted by the
// requests the loopback model receives, and it sends, stores and writes nothing itself.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/generated_source.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A file as a later look must find it: its bytes and its modification time.
struct FileState {
    bool exists = false;
    std::string bytes;
    fs::file_time_type modified;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return {};
    }
    return {true, readWholeFile(path), fs::last_write_time(path)};
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The text of an excerpt as the reviewer numbered it, without the "N: " prefixes.
std::string unnumbered(const std::string& numbered) {
    static const std::regex prefix("^[0-9]+: ", std::regex::multiline);
    return std::regex_replace(numbered, prefix, "");
}

// The lines between the scanning line and the elapsed-time line.
std::vector<std::string> scanLinesOf(const std::string& out) {
    std::vector<std::string> lines;
    bool inScan = false;
    for (const std::string& line : linesOf(out)) {
        if (line.starts_with("Analyzing took: ")) {
            break;
        }
        if (inScan) {
            lines.push_back(line);
        }
        inScan = inScan || line.starts_with("Scanning folder: ");
    }
    return lines;
}

// What a dry run's closing block says it would send: requests by file, and the totals.
struct DryRunSays {
    std::map<std::string, std::size_t> requestsByFile;
    std::size_t requests = 0;
    std::size_t contentBytes = 0;
    std::size_t estimatedTokens = 0;
    std::string block;  // from "Dry run:" to the end
};

DryRunSays parseDryRun(const std::string& out) {
    DryRunSays says;
    const std::size_t start = out.find("Dry run: ");
    EXPECT_NE(start, std::string::npos) << out;
    if (start == std::string::npos) {
        return says;
    }
    says.block = out.substr(start);
    static const std::regex fileLine(
        R"(^  (/.*) \(([0-9]+) bytes?(, (([0-9]+) of )?([0-9]+) parts?)?\)$)");
    static const std::regex requestsLine(R"(^Requests: ([0-9]+))");
    static const std::regex bytesLine(R"(^Content to send: ([0-9]+) bytes?$)");
    static const std::regex tokensLine(R"(^Estimated prompt tokens: ([0-9]+) )");
    for (const std::string& line : linesOf(says.block)) {
        std::smatch match;
        if (std::regex_match(line, match, fileLine)) {
            const std::size_t requests = match[5].matched   ? std::stoul(match[5])
                                         : match[6].matched ? std::stoul(match[6])
                                                            : 1;
            says.requestsByFile[match[1]] = requests;
        } else if (std::regex_search(line, match, requestsLine)) {
            says.requests = std::stoul(match[1]);
        } else if (std::regex_match(line, match, bytesLine)) {
            says.contentBytes = std::stoul(match[1]);
        } else if (std::regex_search(line, match, tokensLine)) {
            says.estimatedTokens = std::stoul(match[1]);
        }
    }
    return says;
}

TEST(DryRun, SaysExactlyWhatTheNextRunSendsAndChangesNothing) {
    Workspace project;
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    const fs::path outputs = project.root().path() / "outputs";
    fs::create_directories(outputs);
    config.env = {{"REVIEW_LARGE_FILES", "split"},
                  {"REVIEW_MAX_BYTES", "20000"},
                  {"REVIEW_SPLIT_MAX_BYTES", "150000"},
                  {"REVIEW_SARIF", (outputs / "run.sarif").string()},
                  {"REVIEW_MARKDOWN", (outputs / "run.md").string()},
                  {"REVIEW_HTML", (outputs / "run.html").string()}};

    // A first run reviews two files; then the large one is edited near its end and more come.
    testsupport::Lines large = testsupport::generatedC(100000);
    project.write("cached.c", "int cached(void) { return 1; }\n");
    project.write("large.c", testsupport::joined(large));
    ASSERT_EQ(runReviewer(config).exitStatus, 0);
    large[large.size() - 5] = "int edited_near_the_end = 1;";
    const std::string largeContent = testsupport::joined(large);
    project.write("large.c", largeContent);
    const std::map<std::string, std::string> wholeFiles = {
        {"a.c", "int a(void) { return 2; }\n"},
        {"b.cpp", "struct B { int value = 3; };\n"},
        {"sub/c.php", "<?php echo 'c';\n"},
    };
    for (const auto& [name, content] : wholeFiles) {
        project.write(name, content);
    }
    project.write("same_as_a.c", wholeFiles.at("a.c"));  // one request serves both
    project.write("empty.c", "");
    project.write("huge.c", std::string(200000, 'x') + "\n");

    const std::vector<fs::path> watched = {project.cachePath(), reportPath(project.folder()),
                                           outputs / "run.sarif", outputs / "run.md",
                                           outputs / "run.html"};
    std::vector<FileState> before;
    for (const fs::path& path : watched) {
        before.push_back(stateOf(path));
        ASSERT_TRUE(before.back().exists) << path;
    }
    const std::set<std::string> besideCache = namesIn(project.root().path());
    const std::size_t requestsBefore = model.requestCount();

    // The dry run, with one worker and with eight: the same block either way.
    std::string block;
    DryRunSays says;  // of the run with one worker, which the real run below is too
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("REVIEW_JOBS=") + jobs);
        RunConfig dry = config;
        dry.env["REVIEW_DRY_RUN"] = "1";
        dry.env["REVIEW_JOBS"] = jobs;
        const ChildResult result = runReviewer(dry);
        expectHygienic(result, dry);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(model.requestCount(), requestsBefore) << "a dry run made a request";
        for (std::size_t i = 0; i < watched.size(); ++i) {
            EXPECT_TRUE(stateOf(watched[i]) == before[i]) << watched[i] << " changed";
        }
        EXPECT_EQ(namesIn(project.root().path()), besideCache);
        const DryRunSays now = parseDryRun(result.out);
        if (block.empty()) {
            says = now;
            block = now.block;
        } else {
            // Which of two files of one content is sent, and which waits for its review, is
            // up to the workers, as in a real run: the totals are not.
            const auto totals = [](const std::string& text) {
                return std::regex_replace(text, std::regex("^  /.*\n", std::regex::multiline), "");
            };
            EXPECT_EQ(totals(now.block), totals(block));
            continue;
        }
        // Files it would send have no "Analyzing: " line; the others keep theirs.
        const std::vector<std::string> analyzed = analyzedPaths(scanLinesOf(result.out));
        const std::set<std::string> announced(analyzed.begin(), analyzed.end());
        EXPECT_EQ(announced,
                  (std::set<std::string>{project.pathOf("cached.c"), project.pathOf("same_as_a.c"),
                                         project.pathOf("empty.c"), project.pathOf("huge.c")}));
        const std::vector<std::string> cached = cachedPaths(scanLinesOf(result.out));
        EXPECT_EQ(
            std::set<std::string>(cached.begin(), cached.end()),
            (std::set<std::string>{project.pathOf("cached.c"), project.pathOf("same_as_a.c")}));
    }
    EXPECT_NE(block.find("Files found: 8\n  from the cache: 2\n  to send: 4 (3 whole, 1 in parts)\n"
                         "  not sent: 2 (1 too large, 1 empty, 0 unreadable)\n"),
              std::string::npos)
        << block;
    // Of the large file, only the parts the edit touched.
    EXPECT_TRUE(std::regex_search(
        block, std::regex(R"(large\.c \([0-9]+ bytes, [12] of [0-9]{2} parts\))")))
        << block;

    // The real run: every request is matched to the file it carries.
    const ChildResult real = runReviewer(config);
    ASSERT_EQ(real.exitStatus, 0) << real.err;
    std::map<std::string, std::size_t> sentByFile;
    std::size_t sentBytes = 0;
    const std::vector<loopback::Request> requests = model.requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        const std::string code = codeOf(requests[i]);
        std::string file;
        for (const auto& [name, content] : wholeFiles) {
            if (code == content) {
                file = project.pathOf(name);
                sentBytes += content.size();
            }
        }
        if (file.empty() && largeContent.find(unnumbered(code)) != std::string::npos) {
            file = project.pathOf("large.c");
            sentBytes += unnumbered(code).size();
        }
        ASSERT_FALSE(file.empty()) << "a request for no file of the tree: " << code.substr(0, 80);
        ++sentByFile[file];
    }
    EXPECT_EQ(sentByFile, says.requestsByFile);
    EXPECT_EQ(requests.size() - requestsBefore, says.requests);
    EXPECT_EQ(sentBytes, says.contentBytes);
    EXPECT_LT(sentByFile[project.pathOf("large.c")], 5u) << "the edit re-paid every part";
    EXPECT_GT(says.estimatedTokens, 0u);
}

TEST(DryRun, RefusesWhatARealRunRefusesAndCreatesNoCache) {
    Workspace project;
    loopback::Server model(reviewingHandler());
    project.write("a.c", "int a;\n");
    const std::string sarif = (project.root().path() / "out.sarif").string();
    const std::map<std::string, std::string> refused[] = {
        {{"REVIEW_MAX_REQUESTS", "0"}}, {{"REVIEW_MAX_TOKENS", "ten"}},
        {{"REVIEW_DRY_RUN", "2"}},      {{"REVIEW_SARIF", sarif}, {"REVIEW_MARKDOWN", sarif}},
        {{"REVIEW_BASE", "main"}},  // the folder is in no git work tree
    };
    for (const auto& env : refused) {
        SCOPED_TRACE(env.begin()->first + "=" + env.begin()->second);
        RunConfig real = project.config(model);
        real.env = env;
        RunConfig dry = real;
        if (!dry.env.contains("REVIEW_DRY_RUN")) {
            dry.env["REVIEW_DRY_RUN"] = "1";
        }
        const ChildResult dryResult = runReviewer(dry);
        const ChildResult realResult = runReviewer(real);
        EXPECT_EQ(dryResult.exitStatus, 1);
        EXPECT_EQ(dryResult.exitStatus, realResult.exitStatus);
        EXPECT_EQ(dryResult.err, realResult.err);
        EXPECT_EQ(dryResult.out, "");
    }
    ASSERT_EQ(model.requestCount(), 0u);
    RunConfig dry = project.config(model);
    dry.uploadUrl = model.url("/upload");  // no upload either: the server sees no request at all
    dry.env = {{"REVIEW_DRY_RUN", "1"}};
    const ChildResult result = runReviewer(dry);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(fs::exists(project.cachePath()));
    EXPECT_FALSE(readReport(project.folder()));
    EXPECT_NE(result.out.find("  " + project.pathOf("a.c") + " (7 bytes)\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(model.requestCount(), 0u);
}

// An output a real run would fail to write at its end fails the dry run with the same line and
// status, and the dry run creates nothing on the way.
TEST(DryRun, FailsOnTheOutputsARealRunWouldFailToWrite) {
    Workspace project;
    loopback::Server model(reviewingHandler());
    project.write("a.c", "int a;\n");
    const fs::path root = project.root().path();
    project.write("notes.txt", "not a folder\n");
    fs::create_directories(root / "a_folder");
    fs::create_symlink("loop.sarif", root / "loop.sarif");
    const std::string missing = (root / "missing" / "x.sarif").string();
    const std::string underFile = project.pathOf("notes.txt") + "/x.md";
    const std::string folder = (root / "a_folder").string();
    const std::string loop = (root / "loop.sarif").string();
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {"a folder that does not exist",
         {{"REVIEW_SARIF", missing}},
         "Failed to write SARIF log '" + missing + "': No such file or directory\n"},
        {"a folder that is a file",
         {{"REVIEW_MARKDOWN", underFile}},
         "Failed to write Markdown summary '" + underFile + "': Not a directory\n"},
        {"a folder in the file's place",
         {{"REVIEW_HTML", folder}},
         "Failed to write HTML page '" + folder + "': Is a directory\n"},
        {"links that loop",
         {{"REVIEW_CODE_QUALITY", loop}},
         "Failed to write Code Quality report '" + loop +
             "': Too many levels of symbolic "
             "links\n"},
        {"two at once, in the order a run writes them",
         {{"REVIEW_SARIF", missing}, {"REVIEW_HTML", folder}},
         "Failed to write SARIF log '" + missing + "': No such file or directory\n" +
             "Failed to write HTML page '" + folder + "': Is a directory\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        RunConfig real = project.config(model);
        real.env = each.env;
        RunConfig dry = real;
        dry.env["REVIEW_DRY_RUN"] = "1";
        fs::remove(project.cachePath());
        const std::set<std::string> before = namesIn(root);
        const std::size_t requests = model.requestCount();
        const ChildResult dryResult = runReviewer(dry);
        EXPECT_EQ(namesIn(root), before) << "the dry run created something";
        EXPECT_EQ(model.requestCount(), requests);
        fs::remove(project.cachePath());
        const ChildResult realResult = runReviewer(real);
        EXPECT_EQ(realResult.exitStatus, 1);
        EXPECT_EQ(realResult.err, each.err);
        EXPECT_EQ(dryResult.exitStatus, realResult.exitStatus);
        EXPECT_EQ(dryResult.err, realResult.err);
        EXPECT_NE(dryResult.out.find("\nRequests: 1\n"), std::string::npos) << dryResult.out;
    }
    // The report's own folder, with the report a folder: the same line from both.
    fs::remove(project.pathOf("analysis_report.json"));
    fs::create_directories(project.pathOf("analysis_report.json"));
    RunConfig real = project.config(model);
    RunConfig dry = real;
    dry.env["REVIEW_DRY_RUN"] = "1";
    const ChildResult dryResult = runReviewer(dry);
    const ChildResult realResult = runReviewer(real);
    EXPECT_EQ(realResult.err, "Failed to write report '" + project.pathOf("analysis_report.json") +
                                  "': Is a directory\n");
    EXPECT_EQ(dryResult.exitStatus, realResult.exitStatus);
    EXPECT_EQ(dryResult.err, realResult.err);

    // A folder the user may not write in.
    if (::geteuid() == 0) {
        fs::remove(project.pathOf("analysis_report.json"));
        fs::permissions(root, fs::perms::all);  // the cache is written there
        fs::permissions(project.folder(), fs::perms(0755));
        real.runAsUid = 65534;
        real.env["HOME"] = "/nonexistent";
        dry = real;
        dry.env["REVIEW_DRY_RUN"] = "1";
        const ChildResult locked = runReviewer(dry);
        fs::remove(project.cachePath());
        const ChildResult lockedReal = runReviewer(real);
        EXPECT_EQ(lockedReal.err, "Failed to write report '" +
                                      project.pathOf("analysis_report.json") +
                                      "': Permission denied\n");
        EXPECT_EQ(locked.exitStatus, lockedReal.exitStatus);
        EXPECT_EQ(locked.err, lockedReal.err);
    }
}

// Empty and unreadable files are one entry text in the report, and two counts in the plan.
TEST(DryRun, CountsEmptyAndUnreadableFilesApart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the reviewer as an unprivileged user";
    }
    constexpr unsigned kNobody = 65534;
    Workspace project;
    project.write("a.c", "int a;\n");
    project.write("empty.c", "");
    project.write("locked.c", "int locked;\n");
    project.write("other_locked.c", "int other;\n");
    for (const char* locked : {"locked.c", "other_locked.c"}) {
        fs::permissions(project.pathOf(locked), fs::perms::none);
    }
    fs::permissions(project.root().path(), fs::perms::all);
    fs::permissions(project.folder(), fs::perms::all);  // where a run would write its report
    loopback::Server model(reviewingHandler());
    RunConfig dry = project.config(model);
    dry.env = {{"REVIEW_DRY_RUN", "1"}, {"HOME", "/nonexistent"}};
    dry.runAsUid = kNobody;
    const ChildResult result = runReviewer(dry);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("\n  not sent: 3 (0 too large, 1 empty, 2 unreadable)\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(model.requestCount(), 0u);
}

}  // namespace
}  // namespace e2e

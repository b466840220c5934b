// The HTML page of real runs, opened in a real browser: tests/browser/html_page.test.mjs drives
// the system Chromium over the page and checks it against what the run's report and files say.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/number_text.h"
#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "review/run_stats.h"
#include "support/generated_source.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs the reviewer over a temporary tree against a loopback model, so that it writes an HTML
// page, and has a Node script check that page in a browser. What the page must show is not written
// down by hand: it is worked out from the run's JSON report and the files on disk, saved as JSON
// beside the page and passed to the script. The fixture's runAndOpen takes a test along that whole
// path, so the tree, the model's handler and the settings must be in place before it is called.
// Exit status 77 stands for "no browser here" and turns into a skipped test. The last test stops
// at the reviewer's own exit status and needs no browser.
std::optional<std::string> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && fs::is_regular_file(candidate)) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

// Splits at "\n" and drops one "\r" before it, so index i holds line i + 1. A newline at the end
// opens no further line: "a\r\n\nb\n" gives "a", "" and "b", and empty content gives no lines.
std::vector<std::string> lines(const std::string& content) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        result.push_back(line);
        // Where the last line has no newline, end is content.size(), so start lands one past it
        // and the loop ends.
        start = end + 1;
    }
    return result;
}

// Whether an issue (an element of the report's "issues") of a file counts; unset: every one.
using Counts = std::function<bool(const std::string& file, const json& issue)>;

// What the page must show, from the run's report and the files as they are on disk: the issues
// that count, in line order with those without a line last.
json expectationsOf(const json& report, const RunSummary& counts, bool hostile,
                    const Counts& issueCounts = {}) {
    json expect = {{"counts",
                    {{"Found", counts.found},
                     {"Reviewed by the model", counts.fromModel},
                     {"From the cache", counts.fromCache},
                     {"Failed", counts.failed},
                     {"Not sent (too large, empty or unreadable)", counts.notSent}}},
                   {"files", json::array()},
                   {"unreviewed", json::array()},
                   {"parts", json::object()},
                   {"hostile", hostile}};
    // The five names are seeded with 0 so that a severity without issues is still expected, as
    // zero. They are also the only ones accepted: another name would start as null below, and
    // get<int>() throws on null.
    json severities = {{"critical", 0}, {"high", 0}, {"medium", 0}, {"low", 0}, {"unknown", 0}};
    std::size_t total = 0;
    std::size_t shown = 0;
    for (const json& entry : report) {
        const json& result = entry.at("result");
        const std::string name = entry.at("file");
        // An entry with an error has no issues to compare, so it goes to "unreviewed" and skips
        // the rest. The "API Error: " prefix that tells failed from not sent is tested again in
        // runAndOpen for the counts; the two places must agree.
        if (result.contains("error")) {
            const std::string error = result.at("error");
            // The size is read from disk now, so the file must still be where the report names it;
            // file_size throws otherwise. An empty file gives "0 bytes", and only a size of 1
            // takes the singular.
            const std::uintmax_t size = fs::file_size(name);
            expect["unreviewed"].push_back(
                {{"name", name},
                 {"outcome", error.starts_with("API Error: ") ? "failed" : "not sent"},
                 {"size", groupedNumber(size) + (size == 1 ? " byte" : " bytes")}});
            continue;
        }
        if (result.contains("parts")) {
            expect["parts"][name] = result.at("parts").size();
        }
        const std::vector<std::string> fileLines = lines(readWholeFile(name));
        std::vector<json> issues;
        for (const json& issue : result.at("issues")) {
            // Counted before the filter, so that total - shown further down is the number of
            // issues the filter left out.
            ++total;
            if (issueCounts && !issueCounts(name, issue)) {
                continue;
            }
            issues.push_back(issue);
        }
        std::stable_sort(issues.begin(), issues.end(), [](const json& a, const json& b) {
            const bool lineA = a.contains("line");
            const bool lineB = b.contains("line");
            return lineA && lineB ? a.at("line").get<long>() < b.at("line").get<long>()
                                  : lineA > lineB;
        });
        json file = {{"name", name}, {"issues", json::array()}};
        for (const json& issue : issues) {
            ++shown;
            const std::string severity = issue.at("severity");
            severities[severity] = severities[severity].get<int>() + 1;
            const json line = issue.contains("line") ? issue.at("line") : json();
            const bool inFile = line.is_number() && line.get<long>() >= 1 &&
                                static_cast<std::size_t>(line.get<long>()) <= fileLines.size();
            file["issues"].push_back(
                {{"severity", severity},
                 {"line", line},
                 {"lineText", inFile ? json(fileLines[line.get<long>() - 1]) : json()},
                 {"description", issue.at("description")}});
        }
        // A reviewed file is expected even when the filter left it no issues; its list is then
        // empty.
        expect["files"].push_back(file);
    }
    expect["severities"] = severities;
    // Present only for a filtered run. With 12 issues in the report and 3 that count, leftOut is 9
    // and total 12.
    if (issueCounts) {
        expect["filtered"] = {{"leftOut", total - shown}, {"total", total}};
    }
    return expect;
}

// exitStatus stays -1 until something sets it, so a default value can't pass for success.
struct BrowserRun {
    int exitStatus = -1;
    std::string output;
};

// Runs the browser test over `page`; skips the test when Node, the driver or Chromium is missing.
BrowserRun openInBrowser(const fs::path& page, const fs::path& expect,
                         const std::vector<std::string>& more = {}) {
    BrowserRun run;
    const std::optional<std::string> node = onPath("node");
    if (!node) {
        // The status that runAndOpen reads as a skip; the script's own exit status goes through
        // the same check.
        run.exitStatus = 77;
        run.output = "SKIP: node is not installed";
        return run;
    }
    ChildOptions options;
    // REVIEWER_SOURCE_DIR is joined to the text after it by the preprocessor's literal pasting, so
    // it has to be defined as a quoted string.
    options.args = {REVIEWER_SOURCE_DIR "/tests/browser/html_page.test.mjs",
                    "--page",
                    page.string(),
                    "--expect",
                    expect.string(),
                    "--tools",
                    REVIEWER_SOURCE_DIR "/build/tools/browser"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.timeoutSeconds = 240;
    const ChildResult result = runChild(*node, options);
    run.exitStatus = result.exitStatus;
    run.output = result.out + result.err;
    return run;
}

// Each test gets its own workspace and loopback server, while the artifacts folder in the build
// tree is shared and outlives the run. Tests that need other answers replace the model's handler
// with setHandler before they call runAndOpen.
class HtmlPageBrowserTest : public testing::Test {
  protected:
    // Runs the reviewer over the workspace with REVIEW_HTML and `env`, keeps a copy of the page
    // under the build tree's browser/ folder, and checks it in the browser. `issueCounts` and
    // `filtered` ({"base", "mergeBase", "mode"}) describe a change-focused run.
    void runAndOpen(const std::string& name, bool hostile, const std::vector<std::string>& more,
                    const std::map<std::string, std::string>& env = {},
                    const Counts& issueCounts = {}, const json& filtered = nullptr) {
        RunConfig config = project.config(model);
        config.workingDirectory = project.root().str();
        config.env = env;
        // Set after env is copied, so a test's own settings can't move the page away from where it
        // is looked for below.
        config.env["REVIEW_HTML"] = "out/" + name + ".html";  // relative to the working directory
        config.timeoutSeconds = 180;
        // The folder has to exist before the run: the reviewer reports a failure when the page's
        // folder is missing, as the last test in this suite shows.
        fs::create_directories(project.root().path() / "out");
        const ChildResult result = runReviewer(config);
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        const fs::path page = project.root().path() / "out" / (name + ".html");
        ASSERT_TRUE(fs::exists(page)) << result.err;

        // The summary is rebuilt from the report. An entry without an error counts as answered by
        // the model and fromCache is left alone, so this fits a first run with nothing cached yet.
        RunSummary counts;
        const json report = requireReport(project.folder());
        for (const json& entry : report) {
            ++counts.found;
            const json& result = entry.at("result");
            if (!result.contains("error")) {
                ++counts.fromModel;
            } else if (result.at("error").get<std::string>().starts_with("API Error: ")) {
                ++counts.failed;
            } else {
                ++counts.notSent;
            }
        }
        json expectations = expectationsOf(report, counts, hostile, issueCounts);
        if (!filtered.is_null()) {
            // Merges into the object that holds leftOut and total rather than replacing it, so the
            // script finds the numbers and the description of the change together.
            expectations["filtered"].update(filtered);
        }
        const fs::path expect = project.root().path() / "out" / (name + ".json");
        {
            // The inner scope closes the stream, which flushes the JSON to disk before the script
            // is started to read it.
            std::ofstream out(expect);
            out << expectations.dump(1);
        }
        fs::create_directories(artifacts);
        // The copy is for people to look at after the workspace is gone; the browser opens the
        // original. An earlier run may have left a file of this name, and without
        // overwrite_existing copy_file would throw.
        fs::copy_file(page, artifacts / (name + ".html"), fs::copy_options::overwrite_existing);

        const BrowserRun browser = openInBrowser(page, expect, more);
        if (browser.exitStatus == 77) {
            // GTEST_SKIP returns from this function only. The test body carries on, so it has to
            // ask IsSkipped() before it looks for files that the browser would have produced.
            GTEST_SKIP() << "The page was not opened in a browser: " << browser.output;
        }
        EXPECT_EQ(browser.exitStatus, 0) << browser.output;
        std::cout << browser.output;
    }

    Workspace project;
    loopback::Server model{[](const loopback::Request& request) {
        const std::string code = codeOf(request);
        // The content decides, not the file's name: a text that starts this way gets status 500,
        // and its file is then expected under "unreviewed".
        if (code.starts_with("// lost")) {
            return loopback::Reply::text(500, "model down");
        }
        return chatReply(reviewFor(code).dump());
    }};
    const fs::path artifacts = fs::path(REVIEWER_BUILD_DIR) / "browser";

    // A plausible review of real code: an issue at lines that hold certain constructs, and one
    // past the end of the file where the file is long.
    static json reviewFor(const std::string& code) {
        json issues = json::array();
        const std::vector<std::string> fileLines = lines(code);
        const struct {
            const char* token;
            const char* severity;
            const char* description;
        } rules[] = {
            {"throw ", "high", "This throw escapes a function its callers treat as non-failing"},
            {"snprintf", "critical",
             "The buffer of this snprintf is sized by hand; a longer value is cut short"},
            {"for (", "medium", "The loop recomputes a bound that does not change between rounds"},
            {"std::string ", "low", "A std::string is copied where a string_view would do"},
            {"return {}", "unknown", "An empty result is returned without saying why"},
        };
        for (const auto& rule : rules) {
            for (std::size_t i = 0; i < fileLines.size(); ++i) {
                if (fileLines[i].find(rule.token) != std::string::npos) {
                    issues.push_back({{"severity", rule.severity},
                                      {"line", i + 1},
                                      {"description", rule.description},
                                      {"suggested_fix", "Look at line " + std::to_string(i + 1)}});
                    break;
                }
            }
        }
        if (fileLines.size() > 150) {
            issues.push_back({{"severity", "low"},
                              {"line", fileLines.size() + 7},
                              {"description", "Reported past the end of the file"},
                              {"suggested_fix", "None"}});
        }
        return {{"summary", "Reviewed " + std::to_string(fileLines.size()) + " lines."},
                {"issues", issues}};
    }
};

// Between them the files cover three outcomes: real sources that are reviewed, one that the model
// fails and an empty one that is not sent.
TEST_F(HtmlPageBrowserTest, ARunOfARealTreeReadsRightAndFiltersInChromium) {
    // The project's own report writers and text helpers, as a tree of real code.
    for (const char* folder : {"src/report", "src/base"}) {
        // The iterator does not descend, so only sources directly in the two folders are copied;
        // their relative paths are kept.
        for (const auto& entry : fs::directory_iterator(fs::path(REVIEWER_SOURCE_DIR) / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".cpp" || extension == ".h") {
                project.write(std::string(folder) + "/" + entry.path().filename().string(),
                              readWholeFile(entry.path()));
            }
        }
    }
    project.write("src/lost.cpp", "// lost on the way\nint lost;\n");
    project.write("src/empty.h", "");
    const fs::path screenshot = artifacts / "html_page.png";
    // A picture left by an earlier run would satisfy the check below, so it is removed first;
    // remove does nothing when there is none.
    fs::remove(screenshot);
    runAndOpen("real_tree", false, {"--screenshot", screenshot.string()});
    if (!IsSkipped()) {
        EXPECT_TRUE(fs::exists(screenshot));
    }
}

TEST_F(HtmlPageBrowserTest, HostileNamesAndTextsStayTextInChromium) {
    // File names a browser would take for markup, quotes, a link scheme and non-ASCII; the last
    // one's folders make a path with "</style>" and a whole script element in it.
    const std::string code =
        "int a;\n// </pre></code><script>window.__pwned = 'code'</script>\n"
        "int b; // \xE2\x80\xAE evil \xE2\x81\xA6 isolate \xE2\x80\xA8 sep\n"
        "int c;\n";
    // The last name is split at its slashes into the folders "<a", "<" and
    // "style><script>window.__pwned=2<" and the file "script>.cpp"; the markup appears only once
    // the page joins them into a path.
    const std::vector<std::string> names = {
        "<img src=x onerror=window.__pwned=1>.cpp",
        "q\"uo'te s.cpp",
        "javascript:window.__pwned=1.cpp",
        "\xC3\xBCn\xC3\xAF\xE6\x97\xA5\xE6\x9C\xAC.cpp",
        "<a/</style><script>window.__pwned=2</script>.cpp",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The added line makes each file's content different, which fits runAndOpen's counting of
        // reviewed files as answered by the model.
        project.write(names[i], code + "int file" + std::to_string(i) + ";\n");
    }
    // This file and the empty one put markup into names in the "unreviewed" list as well, and the
    // failing reply does the same for the error text.
    project.write("lost<b>.cpp", "// lost <i>here</i>\n");
    project.write("<empty>.h", "");
    model.setHandler([](const loopback::Request& request) {
        const std::string content = codeOf(request);
        if (content.starts_with("// lost")) {
            return loopback::Reply::text(500, "<script>window.__pwned = 'error'</script>");
        }
        // 1,048,583 characters: 1 MiB of "A" and seven for the tags. It tests that one very long
        // unbroken description is carried whole.
        const std::string huge = "<b>" + std::string(1024 * 1024, 'A') + "</b>";
        const json issues = json::array({
            {{"severity", "critical"},
             {"line", 2},
             {"description", "<script>window.__pwned = 'description'</script>"},
             {"suggested_fix", "<img src=x onerror=\"window.__pwned='fix'\">"}},
            {{"severity", "high"},
             {"line", 3},
             {"description", "</style><style>body{display:none}</style> \xE2\x80\xAE bidi"},
             {"suggested_fix", "\" onmouseover=\"window.__pwned='attr'\" x=\""}},
            {{"severity", "medium"},
             {"line", 1},
             {"description",
              "<a href=\"javascript:window.__pwned='link'\">click</a> & caf\xC3\xA9"},
             {"suggested_fix", "]]><!-- -->"}},
            {{"severity", "low"}, {"line", 99}, {"description", huge}, {"suggested_fix", ""}},
        });
        return chatReply(
            json({{"summary", "<iframe src=\"javascript:1\"></iframe>"}, {"issues", issues}})
                .dump());
    });
    runAndOpen("hostile", true, {});
}

// A model for the generated tree: for every request, issues cited out of line order at the
// text's last, first and middle lines, at each line marked "edited", and one without a line, with
// `code` spans in the descriptions; files starting "// lost" fail.
loopback::Reply reviewOfGeneratedTree(const loopback::Request& request) {
    const std::string code = codeOf(request);
    // The text may arrive bare or with its lines numbered, so both beginnings have to be
    // recognised for the file to fail.
    if (code.starts_with("// lost") || code.starts_with("1: // lost")) {
        return loopback::Reply::text(500, "model down");
    }
    const std::vector<std::string> textLines = lines(code);
    const long count = static_cast<long>(textLines.size());
    const char* severities[] = {"low", "high", "medium", "critical", "unknown"};
    json issues = json::array();
    // The severity is any number, reduced modulo 5 to an index. Taking it from the text's size
    // varies it between texts yet keeps it the same on each run: 2998 bytes give 2998 % 5 = 3,
    // critical, for the last line, and 2998 / 3 = 999, so 4, unknown, for the middle one.
    const auto add = [&](long line, std::size_t severity, const std::string& description) {
        issues.push_back({{"severity", severities[severity % 5]},
                          {"line", line},
                          {"description", description},
                          {"suggested_fix", "Check `line " + std::to_string(line) + "`"}});
    };
    add(count, code.size(), "The last line leaves `state` set for the next caller");
    add(1, code.size() / 7, "The first line's `include` order hides a missing declaration");
    // Rounding up keeps the middle within the text: 5 lines give 3, and a single line gives 1,
    // where the three issues then share a line.
    add((count + 1) / 2, code.size() / 3, "`value` may be read here before it is written");
    // These issues fall on the lines that the branch changed, so they give a change-focused run
    // something to show among the many it leaves out.
    for (long line = 1; line <= count; ++line) {
        if (textLines[line - 1].find("edited") != std::string::npos) {
            add(line, static_cast<std::size_t>(line),
                "The edit at this line drops the `errno` check");
        }
    }
    issues.push_back({{"severity", "low"}, {"description", "No line: `main` is long"}});
    return chatReply(
        json({{"summary", "Reviewed `" + std::to_string(count) + "` lines."}, {"issues", issues}})
            .dump());
}

TEST_F(HtmlPageBrowserTest, AChangeFocusedRunOfAGeneratedTreeInPartsReadsRightInChromium) {
    // A repository whose branch edits a large generated file (reviewed in about 200 parts), a
    // few small ones, adds an empty file, one too large even for parts and one the model fails.
    GitRepo repo(project.folder());
    using testsupport::Lines;
    Lines big = testsupport::generatedC(420000);
    repo.write("src/big.c", testsupport::joined(big));
    repo.write("src/small.c", "int small(void) {\n    return 1;\n}\n");
    repo.write("src/kept.c", "int kept;\n");
    repo.commit({"src/big.c", "src/small.c", "src/kept.c"});
    repo.git({"checkout", "-q", "-b", "feature"});
    for (std::size_t line : {std::size_t{40}, big.size() / 3, big.size() / 2 + 5, big.size() - 4}) {
        big[line] += " /* edited */";
    }
    repo.write("src/big.c", testsupport::joined(big));
    repo.write("src/small.c", "int small(void) {\n    return 2; /* edited */\n}\n");
    repo.write("src/fresh.c", "static int fresh;\nint use(void) { return fresh; }\n");
    repo.write("src/empty.c", "");
    // 600,001 bytes, above the REVIEW_SPLIT_MAX_BYTES of 500,000 set below.
    repo.write("src/huge.c", std::string(600000, ';') + "\n");
    repo.write("src/lost.c", "// lost on the way\nint lost;\n");
    repo.commit(
        {"src/big.c", "src/small.c", "src/fresh.c", "src/empty.c", "src/huge.c", "src/lost.c"});
    const std::string mergeBase = linesOf(repo.git({"merge-base", "main", "HEAD"})).at(0);
    // The changed lines come from git itself, not from the reviewer, so the filter is checked
    // against a second source. The keys are paths relative to the repository.
    const std::map<std::string, std::set<long>> changed = repo.hunkLinesSince("", mergeBase, 0);
    model.setHandler(reviewOfGeneratedTree);

    const std::string prefix = project.folder() + "/";
    const Counts onChangedLines = [&](const std::string& file, const json& issue) {
        const auto lines = changed.find(file.substr(prefix.size()));
        return issue.contains("line") && lines != changed.end() &&
               lines->second.contains(issue.at("line").get<long>());
    };
    const fs::path screenshot = artifacts / "html_page_parts.png";
    runAndOpen("generated_tree", false, {"--screenshot", screenshot.string()},
               {{"REVIEW_BASE", "main"},
                {"REVIEW_LARGE_FILES", "split"},
                {"REVIEW_MAX_BYTES", "3000"},
                {"REVIEW_SPLIT_MAX_BYTES", "500000"},
                {"REVIEW_JOBS", "4"}},
               onChangedLines,
               {{"base", "main"}, {"mergeBase", mergeBase.substr(0, 7)}, {"mode", "added"}});
    if (IsSkipped()) {
        return;
    }
    const json report = requireReport(project.folder());
    const json bigEntry = entryFor(report, prefix + "src/big.c");
    // Set well below the roughly 200 parts expected, so that small shifts in where the file is cut
    // don't fail the test.
    EXPECT_GE(bigEntry.at("result").at("parts").size(), 150u);
    // One --screenshot path leads to four pictures, each with its suffix placed before ".png".
    for (const char* suffix : {"", "-review", "-phone", "-phone-review"}) {
        EXPECT_TRUE(fs::exists(artifacts / ("html_page_parts" + std::string(suffix) + ".png")))
            << suffix;
    }
}

// Nothing creates the folder missing/, so opening the page for writing fails, whereas runAndOpen
// makes its out/ folder beforehand. The path in the message is the one given in the setting, not
// an absolute one.
TEST(HtmlPageOutput, APageThatCannotBeWrittenGivesOneLineAndStatusOne) {
    Workspace project;
    loopback::Server model(reviewingHandler());
    project.write("a.cpp", "int a;\n");
    RunConfig config = project.config(model);
    config.workingDirectory = project.root().str();
    config.env["REVIEW_HTML"] = "missing/review.html";
    const ChildResult result = runReviewer(config);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("Failed to write HTML page 'missing/review.html': No such file or "
                              "directory\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(readReport(project.folder()).has_value());  // the report is delivered all the same
}

}  // namespace
}  // namespace e2e

// The HTML page of real runs, opened in a real browser: tests/browser/html_page.test.mjs drives
// the system Chromium over the page and checks it against what the run's report and files say.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "review/run_stats.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Finds a program by name in PATH, which the browser tests need to start Node. Each of those tests
// fills a workspace and calls runAndOpen, which runs the reviewer, rebuilds the expected content
// from the JSON report and the sources on disk, and hands page and expectation to the driver
// script. The driver's exit status decides the test, with 77 meaning that no browser check was
// possible. The model's replies come from a handler in the fixture, which a test may replace
// before the run. The last test needs no browser and covers a page that cannot be written.
std::optional<std::string> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a string must not be built from null.
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        // Empty PATH entries are passed over, although a shell would take them for the current
        // folder. Only a regular file counts, directly or through a link; the execute permission
        // is not looked at.
        if (!dir.empty() && fs::is_regular_file(candidate)) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

// Splits at newlines and drops one carriage return before each. A final newline adds no empty
// line: "a\n\nb\r\n" gives "a", "" and "b", and empty content gives no lines. Issue line numbers
// are matched against this list, so a change here shifts the expected line texts.
std::vector<std::string> lines(const std::string& content) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a newline ends at the end of the content; start then moves past
            // the size and the loop stops.
            end = content.size();
        }
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

// What the page must show, from the run's report and the files as they are on disk.
json expectationsOf(const json& report, const RunSummary& counts, bool hostile) {
    json expect = {{"counts",
                    {{"Found", counts.found},
                     {"Reviewed by the model", counts.fromModel},
                     {"From the cache", counts.fromCache},
                     {"Failed", counts.failed},
                     {"Not sent (too large, empty or unreadable)", counts.notSent}}},
                   {"files", json::array()},
                   {"unreviewed", json::array()},
                   {"hostile", hostile}};
    // All five severities are present from the start, so those without an issue are expected as
    // zero rather than left out. A severity outside this list makes get<int>() throw below,
    // because the new entry is null.
    json severities = {{"critical", 0}, {"high", 0}, {"medium", 0}, {"low", 0}, {"unknown", 0}};
    for (const json& entry : report) {
        const json& result = entry.at("result");
        const std::string name = entry.at("file");
        // An entry with an error has no issues to compare and goes to the unreviewed list alone.
        if (result.contains("error")) {
            const std::string error = result.at("error");
            // The prefix tells a file the model was asked about from one that was never sent: the
            // 500 reply for src/lost.cpp gives "failed", the empty src/empty.h gives "not sent".
            expect["unreviewed"].push_back(
                {{"name", name},
                 {"outcome", error.starts_with("API Error: ") ? "failed" : "not sent"}});
            continue;
        }
        // The report's file name is opened as it stands, so the sources must still be on disk,
        // unchanged, when the expectation is built.
        const std::vector<std::string> fileLines = lines(readWholeFile(name));
        json file = {{"name", name}, {"issues", json::array()}};
        for (const json& issue : result.at("issues")) {
            const std::string severity = issue.at("severity");
            severities[severity] = severities[severity].get<int>() + 1;
            const int line = issue.at("line");
            file["issues"].push_back(
                {{"severity", severity},
                 {"line", line},
                 {"lineText", line >= 1 && static_cast<std::size_t>(line) <= fileLines.size()
                                  ? json(fileLines[line - 1])
                                  : json()},
                 {"description", issue.at("description")}});
        }
        expect["files"].push_back(file);
    }
    expect["severities"] = severities;
    return expect;
}

// The status stays -1 until a child has run or the check was given up with 77.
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
        // The same status that the caller treats as a skip, so a missing Node needs no separate
        // path.
        run.exitStatus = 77;
        run.output = "SKIP: node is not installed";
        return run;
    }
    ChildOptions options;
    options.args = {REVIEWER_SOURCE_DIR "/tests/browser/html_page.test.mjs",
                    "--page",
                    page.string(),
                    "--expect",
                    expect.string(),
                    "--tools",
                    REVIEWER_SOURCE_DIR "/build/tools/browser"};
    // Extra arguments, such as the screenshot path, go after the fixed ones.
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.timeoutSeconds = 240;
    const ChildResult result = runChild(*node, options);
    run.exitStatus = result.exitStatus;
    run.output = result.out + result.err;
    return run;
}

// Every test gets a new workspace and a new model, so no cached review from another test can
// change the counts. The page copy lies in the build tree because the workspace is temporary.
class HtmlPageBrowserTest : public testing::Test {
  protected:
    // Runs the reviewer over the workspace with REVIEW_HTML, keeps a copy of the page under the
    // build tree's browser/ folder, and checks it in the browser.
    void runAndOpen(const std::string& name, bool hostile, const std::vector<std::string>& more) {
        RunConfig config = project.config(model);
        config.workingDirectory = project.root().str();
        config.env["REVIEW_HTML"] = "out/" + name + ".html";  // relative to the working directory
        fs::create_directories(project.root().path() / "out");
        const ChildResult result = runReviewer(config);
        // A fatal assertion or a skip in this method returns only from the method; the test body
        // goes on, so a test that checks more afterwards has to ask for itself whether it was
        // skipped.
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        const fs::path page = project.root().path() / "out" / (name + ".html");
        ASSERT_TRUE(fs::exists(page)) << result.err;

        // The counts are taken from the report and not from the page or the printed summary, so
        // the page is checked against a separate source. Each result without an error counts as
        // coming from the model, which holds because the workspace starts without a cache.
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
        const fs::path expect = project.root().path() / "out" / (name + ".json");
        {
            // The inner block closes the stream, so the whole JSON is on disk before the driver
            // opens it.
            std::ofstream out(expect);
            out << expectationsOf(report, counts, hostile).dump(1);
        }
        fs::create_directories(artifacts);
        // The copy is made before the browser check, so the page can still be looked at when that
        // check fails. Overwriting is needed because an earlier run may have left a copy under the
        // same name.
        fs::copy_file(page, artifacts / (name + ".html"), fs::copy_options::overwrite_existing);

        const BrowserRun browser = openInBrowser(page, expect, more);
        if (browser.exitStatus == 77) {
            GTEST_SKIP() << "The page was not opened in a browser: " << browser.output;
        }
        EXPECT_EQ(browser.exitStatus, 0) << browser.output;
        std::cout << browser.output;
    }

    Workspace project;
    loopback::Server model{[](const loopback::Request& request) {
        const std::string code = codeOf(request);
        // A source that begins with this marker gets a server error, which puts a failed file into
        // the report beside the reviewed ones.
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
        // Each rule reports the first line that holds its token and then stops, so a file gets at
        // most one issue per rule. Issues follow the order of the rules, not of the lines, and two
        // rules may name the same line.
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

TEST_F(HtmlPageBrowserTest, ARunOfARealTreeReadsRightAndFiltersInChromium) {
    // The project's own report writers and text helpers, as a tree of real code.
    for (const char* folder : {"src/report", "src/base"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(REVIEWER_SOURCE_DIR) / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".cpp" || extension == ".h") {
                project.write(std::string(folder) + "/" + entry.path().filename().string(),
                              readWholeFile(entry.path()));
            }
        }
    }
    // These two files add the outcomes real code would not give: one failed request and one file
    // that is not sent.
    project.write("src/lost.cpp", "// lost on the way\nint lost;\n");
    project.write("src/empty.h", "");
    const fs::path screenshot = artifacts / "html_page.png";
    // A screenshot left by an earlier run would satisfy the check below even if this run made
    // none.
    fs::remove(screenshot);
    runAndOpen("real_tree", false, {"--screenshot", screenshot.string()});
    // Without a browser there is no screenshot to look for.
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
    const std::vector<std::string> names = {
        "<img src=x onerror=window.__pwned=1>.cpp",
        "q\"uo'te s.cpp",
        "javascript:window.__pwned=1.cpp",
        "\xC3\xBCn\xC3\xAF\xE6\x97\xA5\xE6\x9C\xAC.cpp",
        "<a/</style><script>window.__pwned=2</script>.cpp",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The added last line makes the five contents differ, so no file can share another's
        // review and each counts as coming from the model.
        project.write(names[i], code + "int file" + std::to_string(i) + ";\n");
    }
    project.write("lost<b>.cpp", "// lost <i>here</i>\n");
    project.write("<empty>.h", "");
    // The handler is replaced before the run starts, so every reply of this test carries markup,
    // the error body included.
    model.setHandler([](const loopback::Request& request) {
        const std::string content = codeOf(request);
        if (content.starts_with("// lost")) {
            return loopback::Reply::text(500, "<script>window.__pwned = 'error'</script>");
        }
        // The tags around 1,048,576 letters make a description of 1,048,583 bytes, which tests
        // size and escaping together.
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
    // The flag goes into the expectation file, where the driver can read it.
    runAndOpen("hostile", true, {});
}

TEST(HtmlPageOutput, APageThatCannotBeWrittenGivesOneLineAndStatusOne) {
    Workspace project;
    loopback::Server model(reviewingHandler());
    project.write("a.cpp", "int a;\n");
    RunConfig config = project.config(model);
    config.workingDirectory = project.root().str();
    // Nothing creates the folder missing/, so opening the page for writing fails while the review
    // itself goes through.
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

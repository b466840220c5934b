// The product as `cmake --install` lays it out under a fresh prefix: the executable, its manual
// page and the README, nothing else; and the installed executable at work: --version, --help,
// a review against a loopback model, and a manual page that renders without warnings.

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/help.h"
#include "app/setting_table.h"
#include "app/version.h"
#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Installs the build tree under a temporary prefix before each test and checks the result from
// outside: which files are there, what the executable prints, how it reviews a small project and
// how its manual page renders. The prefix is the state the tests work on, and each test has a new
// one, so nothing carries over between them. The build must be complete beforehand, since SetUp
// only installs; if that fails, its ASSERT keeps the test body from running. Texts are compared
// with the constants and tables linked into the test, so the installed product and the test must
// come from the same build.
class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        ChildOptions options;
        options.args = {"--install", REVIEWER_BUILD_DIR, "--prefix", prefix.str()};
        const ChildResult install = runChild(REVIEWER_CMAKE_COMMAND, options);
        ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    }

    fs::path installed(const std::string& relative) const { return prefix.path() / relative; }
    std::string executable() const { return installed("bin/reviewer").string(); }

    ChildResult runInstalled(const std::vector<std::string>& args) const {
        ChildOptions options;
        options.args = args;
        // Started inside the prefix, so a file written to the working directory would show up
        // beside bin/ and share/, where AnswersVersionAndHelp counts the entries.
        options.workingDirectory = prefix.str();
        return runChild(executable(), options);
    }

    TempDir prefix;
};

TEST_F(Installed, TheProductAndNothingElse) {
    // A set, because directory iteration has no fixed order. Folders are skipped, so an empty one
    // would not be noticed here.
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix.path())) {
        if (!entry.is_directory()) {
            files.insert(fs::relative(entry.path(), prefix.path()).string());
        }
    }
    EXPECT_EQ(files, (std::set<std::string>{"bin/reviewer", "share/doc/reviewer/README.md",
                                            "share/man/man1/reviewer.1"}));

    const fs::perms mode = fs::status(installed("bin/reviewer")).permissions();
    // Users other than the owner must be able to run the program, so the check is on the last
    // group of permission bits.
    EXPECT_NE(mode & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(readWholeFile(installed("share/doc/reviewer/README.md")),
              readWholeFile(fs::path(REVIEWER_SOURCE_DIR) / "README.md"));
    const std::string page = readWholeFile(installed("share/man/man1/reviewer.1"));
    // CMake templates mark their variables as @NAME@. The check covers the whole page, so its text
    // can't use "@" for anything else either.
    EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder left in the manual page";
    EXPECT_NE(page.find(std::string("\"reviewer ") + kReviewerVersion + "\""), std::string::npos);
}

TEST_F(Installed, AnswersVersionAndHelp) {
    const ChildResult version = runInstalled({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, std::string("reviewer ") + kReviewerVersion + "\n");
    EXPECT_EQ(version.err, "");

    const ChildResult help = runInstalled({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out, helpText());
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix.path()), fs::directory_iterator()), 2)
        << "only bin/ and share/: nothing written";
}

TEST_F(Installed, ReviewsAProject) {
    Workspace project;
    const std::string code = "int main() { return 0; }\n";
    project.write("src/main.cpp", code);
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    // Replaces only the program; the rest of the configuration is what the other end-to-end runs
    // use.
    config.executable = executable();

    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> scan =
        expectRunFrame(run.out, project.folder(), kCompletionLine);
    EXPECT_EQ(analyzedPaths(scan), std::vector<std::string>{project.pathOf("src/main.cpp")});
    EXPECT_EQ(model.requestCount(), 1u);
    // The report's result is the model's review plus the MD5 of the source. The whole object is
    // compared, so an extra or missing field fails as well.
    json review = reviewOf(code);
    review["md5"] = md5Of(code);
    EXPECT_EQ(
        entryFor(requireReport(project.folder()), project.pathOf("src/main.cpp")).at("result"),
        review);
    EXPECT_EQ(cacheRows(project.cachePath()).size(), 1u);
}

// "NAME (default VALUE)" lines: two spaces deep in the help, seven in the rendered page.
std::set<std::string> settingLines(const std::string& text, const std::string& indent) {
    // The whole line has to match, with a capital right after the indent, so a deeper-indented
    // line is not taken for a setting: with two spaces, "  SOME_NAME (default 4)" matches and the
    // same text seven deep does not. The captured part leaves out the indent, which makes the two
    // sources comparable. Names may hold capitals and underscores only.
    const std::regex settingLine(indent + "([A-Z][A-Z_]+ \\(default .+\\))");
    std::set<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::smatch match; std::regex_match(line, match, settingLine)) {
            found.insert(match[1]);
        }
    }
    return found;
}

TEST_F(Installed, ManualPageRendersWithoutWarningsAndListsEverySetting) {
    ChildOptions options;
    // With -l, man formats the given file itself instead of searching the installed pages;
    // --warnings sends the formatter's complaints to standard error, which must stay empty.
    options.args = {"--warnings", "-l", installed("share/man/man1/reviewer.1").string()};
    options.env["MANWIDTH"] = "80";
    options.env["LC_ALL"] = "C";  // plain ASCII quotes and hyphens
    options.env["MANPAGER"] = "cat";
    const ChildResult man = runChild(REVIEWER_MAN_COMMAND, options);
    EXPECT_EQ(man.exitStatus, 0);
    EXPECT_EQ(man.err, "") << "warnings while rendering";

    for (const std::string& line : linesOf(man.out)) {
        // size() counts bytes; the C locale set above keeps the output ASCII, so bytes and columns
        // are the same.
        EXPECT_LE(line.size(), 80u) << line;
    }
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SETTINGS",
                                "ENVIRONMENT", "EXIT STATUS", "FILES", "EXAMPLES"}) {
        // The newlines on both sides demand a heading alone on its line and at the left margin, so
        // the same word in running text does not count.
        EXPECT_NE(man.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    }
    const std::set<std::string> helpSettings = settingLines(std::string(helpText()), "  ");
    // Checked against the table first: if the pattern matched nothing, two empty sets would agree
    // in the next comparison.
    EXPECT_EQ(helpSettings.size(), settingTable().size());
    EXPECT_EQ(settingLines(man.out, "       "), helpSettings);
    EXPECT_NE(man.out.find(std::string("Print \"reviewer ") + kReviewerVersion + "\""),
              std::string::npos);
}

}  // namespace
}  // namespace e2e

// --help and --version as a user meets them: status 0, the text on standard output, and nothing
// read, sent or written even when every setting points at a real project and model; arguments
// that merely look like them are refused the same way.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/help.h"
#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A project with one source, a model that reviews it, and a working folder that receives the
// default cache file. The settings come from the environment, so that the arguments under test
// are the only ones.
class InfoArguments : public ::testing::Test {
  protected:
    void SetUp() override { project.write("main.cpp", "int main() { return 0; }\n"); }

    ChildResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& envChanges = {}) {
        ChildOptions options;
        options.args = args;
        options.workingDirectory = workingFolder.str();
        options.env["DATA_PATH"] = project.folder();
        options.env["OPENAI_API_URL"] = modelUrl(model);
        options.env["OPENAI_API_KEY"] = std::string(kApiKey);
        options.env["OPENAI_MODEL"] = std::string(kModel);
        for (const auto& [name, value] : envChanges) {
            options.env[name] = value;
        }
        options.timeoutSeconds = 60;
        ChildResult result = runChild(REVIEWER_EXECUTABLE, options);
        RunConfig config;
        config.folder = project.folder();
        expectHygienic(result, config);
        return result;
    }

    Workspace project;
    TempDir workingFolder;
    loopback::Server model{reviewingHandler()};
};

TEST_F(InfoArguments, AnswerWithoutTouchingAnything) {
    const std::string help(helpText());
    const std::string version = versionLine() + "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--version"}, version},
        {{"--DATA_PATH=/nowhere", "--OPENAI_MODEL", "x", "--help"}, help},
        {{"--version", "--help"}, version},
        {{"--REVIEW_JOBS=0", "--help"}, help},  // asked before any setting is checked
    };
    for (const auto& [args, expectedOut] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ChildResult result = run(args);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, expectedOut);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(model.connectionCount(), 0u);
    EXPECT_EQ(entriesBelow(workingFolder.path()), std::vector<std::string>{}) << "no cache file";
    EXPECT_EQ(entriesBelow(project.folder()), std::vector<std::string>{"main.cpp"}) << "no report";
}

TEST_F(InfoArguments, LookAlikesAreRefusedOrAreWhatTheySay) {
    // Refused before anything is read: status 2, one line, no request, nothing written.
    for (const char* look : {"--helpful", "--HELP", "--version=1", "--help x", "-V", "-help"}) {
        SCOPED_TRACE(look);
        const ChildResult result = run({look});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.out, "");
        const std::string named = std::string(look).substr(0, std::string(look).find('='));
        EXPECT_TRUE(result.err.starts_with("Unknown argument '" + named)) << result.err;
        EXPECT_TRUE(result.err.ends_with("; see reviewer --help\n")) << result.err;
    }
    EXPECT_EQ(model.connectionCount(), 0u);
    EXPECT_EQ(entriesBelow(workingFolder.path()), std::vector<std::string>{}) << "no cache file";
    EXPECT_EQ(entriesBelow(project.folder()), std::vector<std::string>{"main.cpp"}) << "no report";

    EXPECT_EQ(run({"-h"}).out, helpText());
    // A value and a bare folder word are what they are; the environment names the folder first.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--DATA_PATH=--help"}, std::vector<std::string>{"help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        fs::remove(reportPath(project.folder()));
        const ChildResult result = run(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        expectRunFrame(result.out, project.folder(), kCompletionLine);
        EXPECT_TRUE(readReport(project.folder()).has_value());
    }
    EXPECT_EQ(model.requestCount(), 1u) << "the second run finds the review in the cache";

    // Without the folder in the environment, the look-alike is the folder, as before.
    const ChildResult named = run({"--DATA_PATH=--help"}, {{"DATA_PATH", std::nullopt}});
    EXPECT_EQ(named.exitStatus, 1);
    EXPECT_EQ(named.err, "Fatal error: Invalid folder path: --help\n");
}

// A bare folder word names the folder whole, spaces included: "sp ace" is not "sp".
TEST_F(InfoArguments, ABareFolderWordWithASpaceNamesThatFolder) {
    const fs::path spaced = workingFolder.path() / "sp ace";
    const fs::path prefix = workingFolder.path() / "sp";
    workingFolder.write("sp ace/a.cpp", "int a;\n");
    workingFolder.write("sp/b.cpp", "int b;\n");
    const ChildResult result = run({"sp ace"}, {{"DATA_PATH", std::nullopt}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> scanned = expectRunFrame(result.out, "sp ace", kCompletionLine);
    EXPECT_EQ(analyzedPaths(scanned), std::vector<std::string>{"sp ace/a.cpp"});
    EXPECT_TRUE(fs::exists(reportPath(spaced.string())));
    EXPECT_FALSE(fs::exists(reportPath(prefix.string())));
    // DATA_PATH in the environment still comes first.
    const ChildResult fromEnvironment = run({"sp ace"});
    EXPECT_EQ(fromEnvironment.exitStatus, 0) << fromEnvironment.err;
    expectRunFrame(fromEnvironment.out, project.folder(), kCompletionLine);
}

}  // namespace
}  // namespace e2e

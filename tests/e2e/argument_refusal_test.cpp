// Command lines as a new user types them: every known form runs as before, and anything else
// ends with status 2 and one line before a file is read, a request sent or a file written.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/help.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// One command line and all that is expected of it. env defaults to empty, so that most rows can
// leave it out.
struct ArgumentRow {
    std::vector<std::string> args;
    int status;
    std::string err;       // the whole of standard error
    std::size_t requests;  // seen by the model
    std::map<std::string, std::optional<std::string>> env = {};
};

// Runs the real executable once for each row. Status 2 marks a command line that is refused as
// such; status 1 marks one that was understood but names a folder or base URL that cannot be used.
// Neither kind may reach the model.
TEST(ArgumentRefusal, EveryArgumentIsKnownOrTheRunEndsBeforeItStarts) {
    // The working folder holds the project "proj"; "." reviews it too.
    const TempDir work;
    work.write("proj/main.cpp", "int main() { return 0; }\n");
    const std::string folder = (work.path() / "proj").string();
    loopback::Server model{reviewingHandler()};

    const std::string help = "; see reviewer --help\n";
    // Also passed inside arguments, to show that a refusal prints "..." in place of a value: a
    // mistyped --OPENAI_API_KE= followed by the key must not put the key on standard error.
    const std::string key(kApiKey);
    // A separate value may start with dashes if it is no known setting: "--OPENAI_MODEL
    // --odd-model" runs, but "--DATA_PATH --OPENAI_MODEL=x" is refused, since the value was
    // evidently forgotten. After "=" anything is taken as the value, so --DATA_PATH=--help names a
    // folder and shows no help.
    const std::vector<ArgumentRow> rows = {
        // Known forms.
        {{}, 0, "", 1},
        {{"proj"}, 0, "", 1},
        {{"--DATA_PATH=proj"}, 0, "", 1},
        {{"--DATA_PATH", "proj"}, 0, "", 1},
        {{"proj", "--OPENAI_MODEL", "--odd-model", "--REVIEW_JOBS=2"}, 0, "", 1},
        {{"--REVIEW_LARGE_FILES=split", "proj"}, 0, "", 1},
        {{"nowhere"}, 0, "", 1, {{"DATA_PATH", folder}}},  // the environment names the folder
        {{"-h"}, 0, "", 0},
        {{"--DATA_PATH=--help"}, 1, "Fatal error: Invalid folder path: --help\n", 0},
        {{"missing"}, 1, "Fatal error: Invalid folder path: missing\n", 0},
        // The words of --help and --version, written bare.
        {{"help"}, 2, "No folder 'help'; the help is reviewer --help\n", 0},
        {{"version"}, 2, "No folder 'version'; the version is reviewer --version\n", 0},
        {{"version"}, 0, "", 1, {{"DATA_PATH", folder}}},  // the environment names the folder
        // Typos, other spellings, other conventions.
        {{"--DATA-PATH=proj"},
         2,
         "Unknown argument '--DATA-PATH=...' (did you mean --DATA_PATH?)" + help,
         0},
        {{"--data_path=proj"},
         2,
         "Unknown argument '--data_path=...' (did you mean --DATA_PATH?)" + help,
         0},
        {{"-DATA_PATH", "proj"},
         2,
         "Unknown argument '-DATA_PATH' (did you mean --DATA_PATH?)" + help,
         0},
        {{"--OPENAI_API_KE=" + key},
         2,
         "Unknown argument '--OPENAI_API_KE=...' (did you mean --OPENAI_API_KEY?)" + help,
         0},
        {{"--HELP"}, 2, "Unknown argument '--HELP' (did you mean --help?)" + help, 0},
        {{"-V"}, 2, "Unknown argument '-V'" + help, 0},
        {{"--version=1"},
         2,
         "Unknown argument '--version=...' (did you mean --version?)" + help,
         0},
        {{"proj", "--verbose"}, 2, "Unknown argument '--verbose'" + help, 0},
        // The folder named twice.
        {{"proj", "other"},
         2,
         "Unexpected argument 'other': the folder is already named by 'proj'" + help,
         0},
        {{"proj", "--DATA_PATH=proj"},
         2,
         "The folder is named twice, by 'proj' and by --DATA_PATH" + help,
         0},
        // A setting without its value.
        {{"proj", "--OPENAI_MODEL"}, 2, "--OPENAI_MODEL needs a value" + help, 0},
        {{"--DATA_PATH", "--OPENAI_MODEL=x"},
         2,
         "--DATA_PATH needs a value, but the next argument is --OPENAI_MODEL=..." + help,
         0},
        {{"--DATA_PATH", "--OPENAI_API_KEY=" + key},
         2,
         "--DATA_PATH needs a value, but the next argument is --OPENAI_API_KEY=..." + help,
         0},
        // A base URL that cannot be requested.
        {{"proj"},
         1,
         "Invalid OPENAI_API_URL '127.0.0.1/v1/': it has no scheme (such as https://)\n",
         0,
         {{"OPENAI_API_URL", "127.0.0.1/v1/"}}},
        {{"proj"},
         1,
         "Invalid OPENAI_API_URL 'http://127.0.0.1:8080': it has no path; the base URL ends in "
         "\"/\" (for example http://host:8080/v1/)\n",
         0,
         {{"OPENAI_API_URL", "http://127.0.0.1:8080"}}},
    };
    for (const ArgumentRow& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        // The rows share one working folder, so what an earlier row wrote has to go first. A cache
        // left behind could answer a review and turn an expected request into none, and it would
        // fail the check that a refused run writes nothing. Removing a file that does not exist is
        // no error.
        for (const char* written :
             {"analysis_cache.db", "analysis_report.json", "proj/analysis_report.json"}) {
            fs::remove(work.path() / written);
        }
        // The server counts across all rows; the difference taken after the run is this row's
        // share.
        const std::size_t before = model.requestCount();
        ChildOptions options;
        options.args = row.args;
        options.workingDirectory = work.str();
        options.env["OPENAI_API_URL"] = modelUrl(model);
        options.env["OPENAI_API_KEY"] = key;
        options.env["OPENAI_MODEL"] = std::string(kModel);
        // Applied after the defaults, so a row can replace one of them, as the two rows with a bad
        // OPENAI_API_URL do.
        for (const auto& [name, value] : row.env) {
            options.env[name] = value;
        }
        options.timeoutSeconds = 60;
        const ChildResult result = runChild(REVIEWER_EXECUTABLE, options);
        // The child was started directly with the row's own arguments, so this config serves only
        // the check below.
        RunConfig config;
        config.folder = folder;
        expectHygienic(result, config);
        EXPECT_EQ(result.exitStatus, row.status);
        // Compared whole, so a row with an empty text also proves that the run printed no warning.
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(model.requestCount() - before, row.requests);
        if (row.status == 2) {
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(fs::exists(work.path() / "analysis_cache.db")) << "nothing written";
        }
        // The expected text comes from the same function the program is built with, so the test
        // needs no copy of the help.
        if (row.args == std::vector<std::string>{"-h"}) {
            EXPECT_EQ(result.out, helpText());
        }
    }
}

// The counterpart of the rows above that refuse a bare "help" or "version": those words are
// refused only when no such folder exists.
TEST(ArgumentRefusal, AFolderNamedHelpOrVersionIsReviewed) {
    const TempDir work;
    work.write("help/a.cpp", "int a;\n");
    work.write("version/b.cpp", "int b;\n");
    loopback::Server model{reviewingHandler()};
    for (const char* word : {"help", "version"}) {
        ChildOptions options;
        options.args = {word};
        options.workingDirectory = work.str();
        options.env["OPENAI_API_URL"] = modelUrl(model);
        options.env["OPENAI_API_KEY"] = std::string(kApiKey);
        options.env["OPENAI_MODEL"] = std::string(kModel);
        const ChildResult result = runChild(REVIEWER_EXECUTABLE, options);
        EXPECT_EQ(result.exitStatus, 0) << word << ": " << result.err;
        // The line break is part of the search, so the folder must be printed as exactly this
        // word, not as the start of a longer path.
        EXPECT_NE(result.out.find("Starting code analysis on folder: " + std::string(word) + "\n"),
                  std::string::npos)
            << result.out;
    }
    // One request for the single file in each folder.
    EXPECT_EQ(model.requestCount(), 2u);
}

}  // namespace
}  // namespace e2e

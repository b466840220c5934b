// --help and --version: which arguments ask for them, what they print, and the help text's
// promises (every setting with its default, 80 columns).

#include "app/help.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/setting_table.h"
#include "app/settings.h"
#include "app/version.h"

namespace {

// None stands for arguments that ask for neither text: the handler then returns no status and
// prints nothing.
enum class Answer { None, Help, Version };

struct InfoCase {
    // Unlike the array given to main, this one has no null pointer at its end, so the handler must
    // go by the count it is passed.
    std::vector<const char*> argv;  // argv[0] included
    Answer answer;
};

TEST(InfoArguments, OnlyAWholeArgumentAfterTheProgramAsks) {
    // An argument has to match as a whole and in its exact case, and the first match after the
    // program name decides. A word that could be another option's value counts too: "--DATA_PATH"
    // followed by "--version" prints the version.
    const std::vector<InfoCase> cases = {
        {{"reviewer", "--help"}, Answer::Help},
        {{"reviewer", "--version"}, Answer::Version},
        {{"reviewer", "--DATA_PATH=/src", "--help"}, Answer::Help},
        {{"reviewer", "--version", "--help"}, Answer::Version},  // the first one decides
        {{"reviewer", "--help", "--version"}, Answer::Help},
        {{"reviewer", "--DATA_PATH", "--version"}, Answer::Version},
        {{"reviewer"}, Answer::None},
        {{}, Answer::None},
        {{"--help"}, Answer::None},  // the program's own name
        {{"reviewer", "--helpful"}, Answer::None},
        {{"reviewer", "--DATA_PATH=--help"}, Answer::None},
        {{"reviewer", "--help "}, Answer::None},
        {{"reviewer", "--help --version"}, Answer::None},  // one argument with a space
        {{"reviewer", "-h"}, Answer::Help},
        {{"reviewer", "-h", "--version"}, Answer::Help},
        {{"reviewer", "-help"}, Answer::None},
        {{"reviewer", "help"}, Answer::None},
        {{"reviewer", "--HELP"}, Answer::None},
        {{"reviewer", "--version=1"}, Answer::None},
        {{"reviewer", "-V"}, Answer::None},
        {{"reviewer", ""}, Answer::None},
    };
    for (const InfoCase& item : cases) {
        std::string shown;
        for (const char* arg : item.argv) {
            // The brackets make empty arguments and trailing spaces visible in a failure, as in
            // [--help ].
            shown += std::string(" [") + arg + "]";
        }
        SCOPED_TRACE(shown);
        std::ostringstream out;
        const std::optional<int> status =
            handleInfoArguments(static_cast<int>(item.argv.size()), item.argv.data(), out);
        switch (item.answer) {
            case Answer::None:
                EXPECT_EQ(status, std::nullopt);
                EXPECT_EQ(out.str(), "");
                break;
            case Answer::Help:
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out.str(), helpText());
                break;
            case Answer::Version:
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out.str(), std::string("reviewer ") + REVIEWER_VERSION + "\n");
                break;
        }
    }
}

// Refuses every byte, as standard output redirected to /dev/full does.
class FullDevice : public std::streambuf {
  protected:
    // Single characters arrive here and strings in xsputn. Both report failure, so the stream goes
    // bad whichever way the text is written.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(InfoArguments, TextThatCannotBeWrittenFails) {
    for (const char* word : {"--help", "--version"}) {
        FullDevice device;
        std::ostream out(&device);
        const char* argv[] = {"reviewer", word};
        // Each pass needs its own capture, which GetCapturedStderr ends again below.
        testing::internal::CaptureStderr();
        // A status of 1, not an empty one: the request was recognised, but its answer could not be
        // delivered.
        EXPECT_EQ(handleInfoArguments(2, argv, out), 1) << word;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "reviewer: cannot write to standard output\n");
    }
}

TEST(InfoArguments, VersionIsTheProjectsRelease) {
    // regex_match has to cover the whole string, so "1.2" or "1.2.3-rc" would not pass.
    EXPECT_TRUE(std::regex_match(kReviewerVersion, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
        << kReviewerVersion;
    // The line comes without a newline; the output of --version has one at its end.
    EXPECT_EQ(versionLine(), std::string("reviewer ") + kReviewerVersion);
}

TEST(HelpText, ListsEverySettingWithItsDefault) {
    // The help text shows string defaults in quotes, numbers bare and a missing default as the
    // word empty. These three are built from the constants, so a changed default has to show up in
    // the help text without an edit here.
    const std::string quotedApiUrl = std::string("\"") + kDefaultApiUrl + "\"";
    const std::string quotedModel = std::string("\"") + kDefaultModel + "\"";
    const std::string quotedCache = std::string("\"") + kDefaultCachePath + "\"";
    // Compared as a whole at the end, so a setting added to the help text needs a row here, and a
    // row without its line in the help text fails as well.
    const std::map<std::string, std::string> expected = {
        {"DATA_PATH", "\".\""},
        {"DATA_UPLOAD_URL", "empty"},
        {"DATA_AUTH_TOKEN", "empty"},
        {"DATA_CACHE_PATH", quotedCache},
        {"OPENAI_API_KEY", "empty"},
        {"OPENAI_API_URL", quotedApiUrl},
        {"OPENAI_MODEL", quotedModel},
        {"REVIEW_JOBS", "1"},
        {"OPENAI_TIMEOUT", "30"},
        {"OPENAI_RETRIES", "0"},
        {"OPENAI_THINKING", "disabled"},
        {"OPENAI_RESPONSE_FORMAT", "json_object"},
        {"OPENAI_MAX_TOKENS", "empty"},
        {"OPENAI_REPAIR", "0"},
        {"REVIEW_SARIF", "empty"},
        {"REVIEW_MARKDOWN", "empty"},
        {"REVIEW_FAIL_ON", "empty"},
        {"REVIEW_GITIGNORE", "1"},
        {"REVIEW_EXCLUDE", "empty"},
        {"REVIEW_MAX_BYTES", "50000"},
        {"REVIEW_SHARD", "empty"},
        {"REVIEW_HTML", "empty"},
        {"REVIEW_CODE_QUALITY", "empty"},
        {"REVIEW_LARGE_FILES", "skip"},
        {"REVIEW_SPLIT_MAX_BYTES", "10000000"},
        {"REVIEW_LINE_NUMBERS", "0"},
        {"REVIEW_BASE", "empty"},
        {"REVIEW_FILTER", "nofilter, or added when REVIEW_BASE is set"},
        {"REVIEW_DRY_RUN", "0"},
        {"REVIEW_MAX_REQUESTS", "empty"},
        {"REVIEW_MAX_TOKENS", "empty"},
        {"REVIEW_PR", "empty"},
        {"REVIEW_PR_MAX_COMMENTS", "20"},
        {"REVIEW_PR_NUMBER", "empty"},
        {"REVIEW_STAT_INDEX", "1"},
    };
    // "  NAME (default VALUE)", then the meaning on indented lines below.
    const std::regex settingLine("  ([A-Z_]+) \\(default (.+)\\)");
    std::map<std::string, std::string> listed;
    std::istringstream text{std::string(helpText())};
    // Carries over from a setting's line to the line after it, which must then be indented by six
    // spaces and hold some text. Two settings in a row without a meaning between them fail, since
    // a setting's line starts with just two spaces.
    bool meaningDue = false;
    for (std::string line; std::getline(text, line);) {
        // The size is in bytes and leaves out the newline, which getline has removed.
        EXPECT_LE(line.size(), 80u) << line;
        if (meaningDue) {
            EXPECT_TRUE(line.starts_with("      ") && line.size() > 6) << "no meaning: " << line;
        }
        // The match points into the current line, so its groups have to be copied into the map
        // before the next line is read.
        std::smatch match;
        meaningDue = std::regex_match(line, match, settingLine);
        if (meaningDue) {
            // emplace refuses a name that is already in the map, which is how a second listing
            // shows.
            EXPECT_TRUE(listed.emplace(match[1], match[2]).second) << "listed twice: " << line;
        }
    }
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(helpText().ends_with(".\n"));
    // What --help lists is what the command line accepts.
    for (const auto& [name, value] : listed) {
        EXPECT_NE(findSetting(name), nullptr)
            << name << " is listed by --help but refused as an argument";
    }
}

TEST(HelpText, NamesTheLookupOrderTheExitStatusesAndAnExample) {
    const std::string text(helpText());
    // Each part is searched for on its own, so the order of the parts is not checked. The four
    // lookup steps form one string, which fixes their order and line breaks, and the exit statuses
    // begin with a newline so that they match at the start of a line.
    const std::vector<std::string> required = {
        "Usage: reviewer",
        "  1. the environment variable of that name, even when it is empty;\n"
        "  2. --KEY=value anywhere on the command line;\n"
        "  3. --KEY value;\n"
        "  4. the default.\n",
        "ends at the next space",
        "\n  0    ",
        "\n  1    ",
        "\n  2    ",
        "\n  130  interrupted by SIGINT; 143 by SIGTERM",
        "Example:\n  ",
        "man reviewer",
    };
    for (const std::string& part : required) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

}  // namespace

// Which command lines are known, what a refusal says, and how a bare folder word reaches the
// settings lookup.

#include "app/arguments.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/scoped_env.h"

namespace {

// One command line and its verdict: a non-empty refusal means it must be rejected with that text.
struct ArgumentCase {
    std::vector<const char*> args;  // argv[1..]
    const char* refusal;            // "" when the arguments are known
    const char* folder = nullptr;   // the bare folder word, when known and one was given
};

// Runs each row through checkArguments and compares the complete result, so the wording of the
// refusals is fixed here too.
TEST(Arguments, KnownFormsPassAndEverythingElseIsRefusedByOneLine) {
    // Every refusal ends with this hint, so the rows leave it out.
    const std::string help = "; see reviewer --help";
    // In the refusals, whatever follows "=" is shown as "...", so a mistyped --OPENAI_API_KE=...
    // does not repeat the key it was given. In the space form the next word is taken as the value
    // unless it is itself a known option: --odd-model passes as a model name, while -h and
    // --OPENAI_API_KEY are refused. The folder may be given once, either as a bare word or through
    // --DATA_PATH.
    const std::vector<ArgumentCase> cases = {
        {{}, ""},
        {{"--DATA_PATH=/src", "--OPENAI_MODEL", "m", "--REVIEW_JOBS=4"}, ""},
        {{"--help"}, ""},
        {{"-h"}, ""},
        {{"--version"}, ""},
        {{"proj"}, "", "proj"},
        {{"--OPENAI_MODEL", "m", "proj"}, "", "proj"},
        {{"--DATA_PATH="}, ""},
        {{"--DATA_PATH=--help"}, ""},             // a value after "=" is whatever it is
        {{"--DATA_PATH=--OPENAI_MODEL=x"}, ""},   // even a setting
        {{"--OPENAI_MODEL", "--odd-model"}, ""},  // the next word is the value
        {{"--OPENAI_MODEL", "-h"}, "--OPENAI_MODEL needs a value, but the next argument is -h"},
        {{"--REVIEW_LARGE_FILES=split", "--REVIEW_SPLIT_MAX_BYTES", "9", "--REVIEW_LINE_NUMBERS=1",
          "--REVIEW_BASE=main", "--REVIEW_FILTER=x", "--REVIEW_HTML=r.html"},
         ""},
        {{"--DATA-PATH=proj"}, "Unknown argument '--DATA-PATH=...' (did you mean --DATA_PATH?)"},
        {{"--data_path=proj"}, "Unknown argument '--data_path=...' (did you mean --DATA_PATH?)"},
        {{"-DATA_PATH=proj"}, "Unknown argument '-DATA_PATH=...' (did you mean --DATA_PATH?)"},
        {{"--DATA_PTAH", "x"}, "Unknown argument '--DATA_PTAH' (did you mean --DATA_PATH?)"},
        {{"--OPENAI_API_KE=sk-secret"},
         "Unknown argument '--OPENAI_API_KE=...' (did you mean --OPENAI_API_KEY?)"},
        {{"--HELP"}, "Unknown argument '--HELP' (did you mean --help?)"},
        {{"-help"}, "Unknown argument '-help' (did you mean --help?)"},
        {{"--version=1"}, "Unknown argument '--version=...' (did you mean --version?)"},
        {{"-V"}, "Unknown argument '-V'"},
        {{"--helpful"}, "Unknown argument '--helpful'"},
        {{"--"}, "Unknown argument '--'"},
        {{"-"}, "Unknown argument '-'"},
        {{""}, "Unknown argument ''"},
        {{"--help x"}, "Unknown argument '--help x'"},
        {{"--MODEL=x"}, "Unknown argument '--MODEL=...'"},
        {{"--OPENAI_MODEL"}, "--OPENAI_MODEL needs a value"},
        {{"--DATA_PATH", "--OPENAI_MODEL=x"},
         "--DATA_PATH needs a value, but the next argument is --OPENAI_MODEL=..."},
        {{"--DATA_PATH", "--OPENAI_API_KEY"},
         "--DATA_PATH needs a value, but the next argument is --OPENAI_API_KEY"},
        {{"a", "b"}, "Unexpected argument 'b': the folder is already named by 'a'"},
        {{"a", "--DATA_PATH=b"}, "The folder is named twice, by 'a' and by --DATA_PATH"},
        {{"--DATA_PATH", "b", "a"}, "The folder is named twice, by 'a' and by --DATA_PATH"},
        {{"--DATA_PATH=b", "-x", "a"}, "Unknown argument '-x'"},  // the first refusal wins
    };
    for (const ArgumentCase& item : cases) {
        // Element 0 stands for the program name, which the check must skip as it would in main.
        std::vector<const char*> argv = {"reviewer"};
        argv.insert(argv.end(), item.args.begin(), item.args.end());
        SCOPED_TRACE(joinCommandLine(static_cast<int>(argv.size()), argv.data()));
        const ArgumentCheck check = checkArguments(static_cast<int>(argv.size()), argv.data());
        if (std::string(item.refusal).empty()) {
            // Has to be an ASSERT, since the folder is read through the optional right after it.
            ASSERT_TRUE(check.arguments.has_value()) << check.refusal;
            EXPECT_EQ(check.refusal, "");
            // A null pointer must become nullopt explicitly, because std::string cannot be built
            // from one.
            EXPECT_EQ(check.arguments->folder,
                      item.folder ? std::optional<std::string>(item.folder) : std::nullopt);
        } else {
            EXPECT_FALSE(check.arguments.has_value());
            EXPECT_EQ(check.refusal, item.refusal + help);
        }
    }
}

// The result is the bare name without leading hyphens, or an empty string when nothing is close
// enough.
TEST(Arguments, NearestNameAllowsCaseHyphensAndSmallSlips) {
    // Case and the kind of separator do not count as slips, so this is a full match.
    EXPECT_EQ(nearestKnownName("--openai-model"), "OPENAI_MODEL");
    // The value after "=" is dropped before comparing, which leaves a single missing letter.
    EXPECT_EQ(nearestKnownName("--REVIEW_JOB=2"), "REVIEW_JOBS");
    EXPECT_EQ(nearestKnownName("--REVEIW_JOBS"), "REVIEW_JOBS");  // two slips in a long name
    EXPECT_EQ(nearestKnownName("--Version"), "version");
    EXPECT_EQ(nearestKnownName("--hepl"), "");  // two slips in a short name
    EXPECT_EQ(nearestKnownName("--TIMEOUT"), "");
    // Nothing remains once the hyphens are gone, and an empty word must not match a short name.
    EXPECT_EQ(nearestKnownName("----"), "");
}

// Follows a bare folder word all the way: the check finds it, lookupLine makes it visible in the
// joined line, and getConfigValue then reads it as DATA_PATH.
TEST(Arguments, ABareWordNamesTheFolderAsTheEqualsFormWould) {
    const char* argv[] = {"./reviewer", "--OPENAI_MODEL", "m", "My"};
    const ArgumentCheck check = checkArguments(4, argv);
    ASSERT_TRUE(check.arguments.has_value());
    // The joined line alone has no DATA_PATH setting in it, so the lookup would otherwise return
    // the default ".".
    const std::string line = lookupLine(joinCommandLine(4, argv), *check.arguments);
    {
        // The environment takes precedence over the line, so a DATA_PATH set on the machine
        // running the test would hide the folder word.
        ScopedEnv unset("DATA_PATH", std::nullopt);
        EXPECT_EQ(getConfigValue("DATA_PATH", line, "."), "My");
        // Adding the folder must not disturb the settings already on the line.
        EXPECT_EQ(getConfigValue("OPENAI_MODEL", line, "x"), "m");
    }
    {
        ScopedEnv set("DATA_PATH", "/from/environment");  // the environment still wins
        EXPECT_EQ(getConfigValue("DATA_PATH", line, "."), "/from/environment");
    }
    // With no bare folder word the line has to come back unchanged.
    EXPECT_EQ(lookupLine("./reviewer --DATA_PATH=x", CheckedArguments{}),
              "./reviewer --DATA_PATH=x");
}

}  // namespace

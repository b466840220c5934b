// REVIEW_GITIGNORE, REVIEW_EXCLUDE and REVIEW_MAX_BYTES: their defaults, their edges, and the
// one line a value that cannot be used ends the run with.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/setting_values.h"
#include "app/settings.h"

namespace {

// Clears the three variables for one test, so that only the command line speaks.
class ClearedWalkSettings {
  public:
    // Copies each value into saved before unsetenv, which may invalidate the pointer from getenv.
    // A variable that was not set leaves no entry, while one set to an empty string does.
    ClearedWalkSettings() {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) {
                saved.emplace_back(name, value);
            }
            unsetenv(name);
        }
    }
    // Puts back just the variables that were set at construction; one that a test sets itself is
    // not removed here.
    ~ClearedWalkSettings() {
        for (const auto& [name, value] : saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A copy would restore the environment a second time, at the end of its own lifetime.
    ClearedWalkSettings(const ClearedWalkSettings&) = delete;
    ClearedWalkSettings& operator=(const ClearedWalkSettings&) = delete;

  private:
    // A variable missing from this list would let the caller's environment change the results
    // below.
    static constexpr const char* kNames[] = {"REVIEW_GITIGNORE",       "REVIEW_EXCLUDE",
                                             "REVIEW_MAX_BYTES",       "REVIEW_LARGE_FILES",
                                             "REVIEW_SPLIT_MAX_BYTES", "REVIEW_LINE_NUMBERS"};
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST(WalkSettings, DefaultsAndEdges) {
    const ClearedWalkSettings cleared;
    // resolve takes the whole command line as one string, program name first.
    const Settings defaults = Settings::resolve("./reviewer");
    EXPECT_TRUE(defaults.useGitIgnore);
    EXPECT_EQ(defaults.excludePatterns, "");
    EXPECT_EQ(defaults.maxFileBytes, 50000);
    EXPECT_FALSE(defaults.splitLargeFiles);
    EXPECT_EQ(defaults.splitMaxBytes, 10000000);
    EXPECT_FALSE(defaults.numberLines);

    // Lower edges, in the "name=value" form. The exclude list comes back as one unsplit string,
    // with its empty entry and the "!" entry intact.
    const Settings low = Settings::resolve(
        "./reviewer --REVIEW_GITIGNORE=0 --REVIEW_MAX_BYTES=1 "
        "--REVIEW_EXCLUDE=vendor/,third_party/,,!keep.c");
    EXPECT_FALSE(low.useGitIgnore);
    EXPECT_EQ(low.maxFileBytes, 1);
    EXPECT_EQ(low.excludePatterns, "vendor/,third_party/,,!keep.c");

    // Upper edges, with a space between name and value. The two literals join into one string, so
    // the space ending the first is that separator.
    const Settings high = Settings::resolve(
        "./reviewer --REVIEW_GITIGNORE 1 --REVIEW_MAX_BYTES "
        "10000000");
    EXPECT_TRUE(high.useGitIgnore);
    EXPECT_EQ(high.maxFileBytes, 10000000);

    const Settings split = Settings::resolve(
        "./reviewer --REVIEW_LARGE_FILES=split --REVIEW_SPLIT_MAX_BYTES 100000000 "
        "--REVIEW_LINE_NUMBERS=1");
    EXPECT_TRUE(split.splitLargeFiles);
    EXPECT_EQ(split.splitMaxBytes, 100000000);
    EXPECT_TRUE(split.numberLines);
    // The split limit is taken over even when large files are skipped, here at its lower edge of
    // 1.
    EXPECT_EQ(Settings::resolve("./reviewer --REVIEW_LARGE_FILES=skip --REVIEW_SPLIT_MAX_BYTES=1")
                  .splitMaxBytes,
              1);
}

TEST(WalkSettings, PatternsFromTheEnvironmentKeepTheirSpaces) {
    const ClearedWalkSettings cleared;
    // Goes through the environment because on the one-string command line a space can end a value.
    setenv("REVIEW_EXCLUDE", "my docs/, *.bak", 1);
    EXPECT_EQ(Settings::resolve("./reviewer").excludePatterns, "my docs/, *.bak");
    // Needed because the destructor of cleared would leave the variable set if it had been unset
    // before the test.
    unsetenv("REVIEW_EXCLUDE");
}

TEST(WalkSettings, AValueOutOfRangeNamesTheSettingAndTheValue) {
    const ClearedWalkSettings cleared;
    // The numeric rows sit one step outside the accepted ranges: 10000001 is refused where
    // 10000000 passes above. "50k" shows that a leading number is not enough, "Split" that letter
    // case counts, and the empty values that they are refused, not replaced by the default.
    const std::pair<const char*, const char*> refused[] = {
        {"--REVIEW_GITIGNORE=2", "Invalid REVIEW_GITIGNORE: '2' (expected an integer from 0 to 1)"},
        {"--REVIEW_GITIGNORE=yes",
         "Invalid REVIEW_GITIGNORE: 'yes' (expected an integer from 0 to 1)"},
        {"--REVIEW_GITIGNORE=", "Invalid REVIEW_GITIGNORE: '' (expected an integer from 0 to 1)"},
        {"--REVIEW_MAX_BYTES=0",
         "Invalid REVIEW_MAX_BYTES: '0' (expected an integer from 1 to 10000000)"},
        {"--REVIEW_MAX_BYTES=10000001",
         "Invalid REVIEW_MAX_BYTES: '10000001' (expected an integer from 1 to 10000000)"},
        {"--REVIEW_MAX_BYTES=50k",
         "Invalid REVIEW_MAX_BYTES: '50k' (expected an integer from 1 to 10000000)"},
        {"--REVIEW_LARGE_FILES=Split",
         "Invalid REVIEW_LARGE_FILES: 'Split' (expected skip or split)"},
        {"--REVIEW_LARGE_FILES=", "Invalid REVIEW_LARGE_FILES: '' (expected skip or split)"},
        {"--REVIEW_SPLIT_MAX_BYTES=0",
         "Invalid REVIEW_SPLIT_MAX_BYTES: '0' (expected an integer from 1 to 100000000)"},
        {"--REVIEW_SPLIT_MAX_BYTES=100000001",
         "Invalid REVIEW_SPLIT_MAX_BYTES: '100000001' (expected an integer from 1 to 100000000)"},
        {"--REVIEW_LINE_NUMBERS=2",
         "Invalid REVIEW_LINE_NUMBERS: '2' (expected an integer from 0 to 1)"},
    };
    for (const auto& [argument, message] : refused) {
        try {
            Settings::resolve(std::string("./reviewer ") + argument);
            // Reached only when resolve returns normally. An exception of another type is not
            // caught here, so it fails the test and skips the remaining rows.
            ADD_FAILURE() << argument << " was accepted";
        } catch (const SettingError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace

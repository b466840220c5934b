// The parsers of the settings' values: what each accepts, and the one line that refuses the rest.
#include "app/setting_values.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SettingValues, ParsesFailOnInAnyLetterCase) {
    // Empty means the setting is not in use, which is a valid answer and not an error.
    EXPECT_EQ(parseFailOn(""), std::nullopt);
    EXPECT_EQ(parseFailOn("critical"), Severity::Critical);
    EXPECT_EQ(parseFailOn("High"), Severity::High);
    EXPECT_EQ(parseFailOn("MEDIUM"), Severity::Medium);
    EXPECT_EQ(parseFailOn("lOw"), Severity::Low);
}

// Nothing is trimmed, shortened or split: a blank on either side, the prefix "hi", a number and a
// list are all refused, and the message quotes the value exactly as given.
TEST(SettingValues, RejectsAnyOtherFailOnNamingItAndTheValue) {
    for (const char* value :
         {"unknown", "none", " high", "high ", "hi", "error", "2", "high,low"}) {
        // A try block instead of EXPECT_THROW, so that the message can be compared as well.
        // ADD_FAILURE does not stop the test, so the remaining values are still tried.
        try {
            parseFailOn(value);
            ADD_FAILURE() << "accepted '" << value << "'";
        } catch (const SettingError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid REVIEW_FAIL_ON: '") + value +
                                                     "' (expected critical, high, medium or low)");
        }
    }
}

TEST(SettingValues, ShardParsesWellFormedValues) {
    EXPECT_EQ(parseShard(""), std::nullopt);
    EXPECT_EQ(parseShard("1/1"), (Shard{1, 1}));
    EXPECT_EQ(parseShard("3/7"), (Shard{3, 7}));
    EXPECT_EQ(parseShard("7/7"), (Shard{7, 7}));
    // The largest n allowed, with i equal to it.
    EXPECT_EQ(parseShard("1000/1000"), (Shard{1000, 1000}));
    // A leading zero is accepted and the number still read as decimal.
    EXPECT_EQ(parseShard("02/10"), (Shard{2, 10}));
}

TEST(SettingValues, ShardRejectsEverythingElseNamingTheSettingAndValue) {
    // Some values are well formed but out of range: "0/3" has i below 1, "4/3" has i above n, and
    // "1/1001" has n above 1000. The others break the form, with signs, blanks, a missing half, an
    // extra slash or a hexadecimal prefix.
    const std::vector<std::string> bad = {"0/3",  "4/3",   "1/0",  "1/1001",      "1001/1001",
                                          "a/b",  " 1/2",  "1/2 ", "+1/2",        "-1/2",
                                          "1//2", "1/2/3", "12",   "/",           "1/",
                                          "/2",   "1\\2",  "1 /2", "99999/99999", "0x1/2"};
    for (const std::string& value : bad) {
        try {
            parseShard(value);
            ADD_FAILURE() << "accepted: '" << value << "'";
        } catch (const SettingError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid REVIEW_SHARD: '" + value +
                                                     "' (expected i/n with 1 <= i <= n <= 1000)");
        }
    }
}

TEST(SettingValues, FilterModeParsesTheModesAndTheirDefaults) {
    // With no mode given, the second argument decides: empty means no filtering, "main" means
    // added.
    EXPECT_EQ(parseFilterMode("", ""), FilterMode::NoFilter);
    EXPECT_EQ(parseFilterMode("", "main"), FilterMode::Added);
    EXPECT_EQ(parseFilterMode("nofilter", ""), FilterMode::NoFilter);
    // Takes each mode to its name and back, so filterModeName and parseFilterMode must agree.
    // Every mode but NoFilter also has to be refused when the second argument is empty.
    for (FilterMode mode :
         {FilterMode::Added, FilterMode::DiffContext, FilterMode::File, FilterMode::NoFilter}) {
        const std::string name(filterModeName(mode));
        EXPECT_EQ(parseFilterMode(name, "origin/main"), mode) << name;
        if (mode != FilterMode::NoFilter) {
            EXPECT_THROW(parseFilterMode(name, ""), SettingError) << name;
        }
    }
    try {
        // Unlike the fail-on value, a mode's name must match in letter case.
        parseFilterMode("Added", "main");
        ADD_FAILURE() << "no error";
    } catch (const SettingError& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid REVIEW_FILTER: 'Added' (expected added, diff_context, file or "
                     "nofilter)");
    }
}

TEST(SettingValues, BaseUrlRefusesWhatCannotBeRequested) {
    const std::string noScheme = "it has no scheme (such as https://)";
    const std::string noPath =
        "it has no path; the base URL ends in \"/\" (for example http://host:8080/v1/)";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://api.deepseek.com/v1/", std::nullopt},
        {"http://127.0.0.1:8080/v1/", std::nullopt},
        {"http://localhost/v1", std::nullopt},  // usable, though "v1chat/completions" follows
        {"", noScheme},
        {"api.deepseek.com/v1/", noScheme},
        {"localhost:8080/v1/", noScheme},
        {"://host/", noScheme},
        {"1http://host/", noScheme},
        {"http://host:99999/",
         "libcurl cannot parse it (Port number was not a decimal number "
         "between 0 and 65535)"},
        {"htps://host/", "libcurl cannot parse it (Unsupported URL scheme)"},
        {"http://", "libcurl cannot parse it (No host part in the URL)"},
        {"http://host:8080", noPath},
        {"https://api.example.com", noPath},
        {"http://host:8080?v=1", noPath},
        {"http://host:8080/", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(baseUrlProblem(url), expected) << url;
    }
}

}  // namespace

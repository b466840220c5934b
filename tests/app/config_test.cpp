#include "app/config.h"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "support/scoped_env.h"

namespace {

struct LookupCase {
    const char* key;
    const char* commandLine;
    std::optional<std::string> environment;  // nullopt: the variable is not set
    const char* defaultValue;
    const char* expected;
};

// Names the row in test listings and failure messages.
void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.key << " from \"" << c.commandLine << "\"";
    if (c.environment) {
        *out << " with " << c.key << "=\"" << *c.environment << "\"";
    }
}

class ConfigLookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(ConfigLookupTest, ResolvesByPrecedence) {
    const LookupCase& c = GetParam();
    ScopedEnv env(c.key, c.environment);
    EXPECT_EQ(getConfigValue(c.key, c.commandLine, c.defaultValue), c.expected)
        << "key " << c.key << ", line: " << c.commandLine;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLookupTest,
    testing::Values(
        // The environment beats the command line, even when it is empty.
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH=/other", "/src", ".", "/src"},
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH=/other", "", ".", ""},
        // An equals form with nothing after it is the empty value, not the default.
        LookupCase{"OPENAI_MODEL", "./reviewer --OPENAI_MODEL=", std::nullopt, "m", ""},
        LookupCase{"OPENAI_MODEL", "./reviewer --OPENAI_MODEL= --DATA_PATH=x", std::nullopt, "m",
                   ""},
        // The space form takes the next word, whatever it is.
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH /work/app --OPENAI_MODEL x", std::nullopt,
                   ".", "/work/app"},
        LookupCase{"OPENAI_MODEL", "./reviewer --DATA_PATH /work/app --OPENAI_MODEL x",
                   std::nullopt, "m", "x"},
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH --OPENAI_MODEL=x", std::nullopt, ".",
                   "--OPENAI_MODEL=x"},
        LookupCase{"OPENAI_MODEL", "./reviewer --DATA_PATH --OPENAI_MODEL=x", std::nullopt, "m",
                   "x"},
        // Values end at the first space: an argument with spaces is cut.
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH=/home/u/My Projects", std::nullopt, ".",
                   "/home/u/My"},
        // Another key that ends in the same letters does not match.
        LookupCase{"DATA_PATH", "./reviewer --DATA_CACHE_PATH=a.db", std::nullopt, ".", "."},
        // The equals form wins wherever it stands; within a form the leftmost wins.
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH /a --DATA_PATH=/b", std::nullopt, ".",
                   "/b"},
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH=/a --DATA_PATH=/b", std::nullopt, ".",
                   "/a"},
        // Keys match exactly; a single hyphen is not an option.
        LookupCase{"DATA_PATH", "./reviewer --data_path=/a", std::nullopt, ".", "."},
        LookupCase{"DATA_PATH", "./reviewer -DATA_PATH=/a", std::nullopt, ".", "."},
        // The key as the very last word matches neither form.
        LookupCase{"OPENAI_MODEL", "./reviewer --OPENAI_MODEL", std::nullopt, "m", "m"},
        // Quotes are not interpreted.
        LookupCase{"DATA_PATH", "./reviewer --DATA_PATH=\"/a b\"", std::nullopt, ".", "\"/a"},
        // The program's own path takes part in the search like any other text.
        LookupCase{"DATA_PATH", "/opt/--DATA_PATH=/from/path/reviewer", std::nullopt, ".",
                   "/from/path/reviewer"},
        // A match inside another setting's value counts too.
        LookupCase{"OPENAI_MODEL", "./reviewer --DATA_PATH=/x--OPENAI_MODEL=inner", std::nullopt,
                   "m", "inner"},
        // Nothing anywhere: the default.
        LookupCase{"DATA_UPLOAD_URL", "", std::nullopt, "", ""},
        LookupCase{"DATA_CACHE_PATH", "./reviewer", std::nullopt, "analysis_cache.db",
                   "analysis_cache.db"}));

TEST(JoinCommandLineTest, JoinsEveryElementWithSingleSpaces) {
    const char* argv[] = {"./reviewer", "--DATA_PATH", "/home/u/My Projects", "x"};
    EXPECT_EQ(joinCommandLine(4, argv), "./reviewer --DATA_PATH /home/u/My Projects x");
    EXPECT_EQ(joinCommandLine(1, argv), "./reviewer");
    EXPECT_EQ(joinCommandLine(0, argv), "");
}

TEST(SettingsTest, DefaultsWithNothingSet) {
    const char* keys[] = {"DATA_PATH",      "DATA_UPLOAD_URL", "DATA_AUTH_TOKEN", "DATA_CACHE_PATH",
                          "OPENAI_API_KEY", "OPENAI_API_URL",  "OPENAI_MODEL"};
    std::optional<ScopedEnv> cleared[7];
    for (int i = 0; i < 7; ++i) {
        cleared[i].emplace(keys[i], std::nullopt);
    }
    const Settings settings = Settings::resolve("./reviewer");
    EXPECT_EQ(settings.dataPath, ".");
    EXPECT_EQ(settings.uploadUrl, "");
    EXPECT_EQ(settings.authToken, "");
    EXPECT_EQ(settings.cachePath, "analysis_cache.db");
    EXPECT_EQ(settings.apiKey, "");
    EXPECT_EQ(settings.apiUrl, "https://api.deepseek.com/v1/");
    EXPECT_EQ(settings.model, "deepseek-chat");
}

}  // namespace

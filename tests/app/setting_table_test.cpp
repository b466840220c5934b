// The table of settings is what --help, the manual page and the README's table of settings say:
// every row in all three with the same default, and no setting in them that the table lacks.
#include "app/setting_table.h"

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/help.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The text with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The defaults each document gives, by setting name, read line by line with `pattern` (the name
// and the default as groups 1 and 2), the default made comparable by `plain`.
std::map<std::string, std::string> defaultsIn(const std::string& text, const std::regex& pattern,
                                              std::string (*plain)(std::string)) {
    std::map<std::string, std::string> defaults;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, pattern)) {
            EXPECT_TRUE(defaults.emplace(match[1], plain(match[2])).second) << "twice: " << line;
        }
    }
    return defaults;
}

TEST(SettingTable, EveryRowIsInTheHelpTheManualPageAndTheReadmeWithItsDefault) {
    std::map<std::string, std::string> table;
    for (const SettingRow& row : settingTable()) {
        table.emplace(std::string(row.name), replaced(row.shown(), "\"", ""));
    }
    ASSERT_EQ(table.size(), settingTable().size()) << "a name is in the table twice";

    const auto unquoted = [](std::string text) { return replaced(std::move(text), "\"", ""); };
    const auto roff = [](std::string text) {
        return replaced(replaced(std::move(text), "\\(dq", ""), "\\-", "-");
    };
    const auto markdown = [](std::string text) { return replaced(std::move(text), "`", ""); };

    const fs::path source(REVIEWER_SOURCE_DIR);
    EXPECT_EQ(
        defaultsIn(std::string(helpText()), std::regex("  ([A-Z_]+) \\(default (.+)\\)"), unquoted),
        table)
        << "--help";
    EXPECT_EQ(defaultsIn(readWholeFile(source / "doc/reviewer.1.in"),
                         std::regex("\\\\fB([A-Z_]+)\\\\fR \\(default (.+)\\)"), roff),
              table)
        << "doc/reviewer.1.in";
    EXPECT_EQ(defaultsIn(readWholeFile(source / "README.md"),
                         std::regex("\\| `([A-Z][A-Z_]+)` \\| ([^|]+) \\|.*"), markdown),
              table)
        << "README.md";
}

// Each integer row refuses what lies outside its bounds, naming itself; each row reads its
// default when nothing is set.
TEST(SettingTable, IntegerRowsKeepTheirBounds) {
    for (const SettingRow& row : settingTable()) {
        if (row.kind != SettingRow::Kind::Integer) {
            continue;
        }
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.integer(std::to_string(row.min)), row.min);
        EXPECT_EQ(row.integer(std::to_string(row.max)), row.max);
        EXPECT_EQ(row.integer(row.defaultValue), std::stol(row.defaultValue));
        for (const long outside : {row.min - 1, row.max + 1}) {
            try {
                row.integer(std::to_string(outside));
                ADD_FAILURE() << "accepted " << outside;
            } catch (const std::exception& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Invalid " + std::string(row.name) + ": '" + std::to_string(outside) +
                              "' (expected an integer from " + std::to_string(row.min) + " to " +
                              std::to_string(row.max) + ")");
            }
        }
    }
}

}  // namespace

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

// The settings as the rows fill them, with the texts of the few whose meaning depends on a row
// below them; Settings::resolve() settles those once every row is read.
struct SettingsDraft {
    Settings settings;
    std::string filter;             // REVIEW_FILTER, read against the settled REVIEW_BASE
    std::string pullRequest;        // REVIEW_PR, read with REVIEW_PR_NUMBER
    std::string pullRequestNumber;  // REVIEW_PR_NUMBER
};

// One setting of the program: its name, its default, how its text is read, its paragraph in
// --help, and the field of Settings it fills. The table of them is the one place a setting is
// written down: the argument check, the lookup, --help and the test against the manual page and
// the README all read it.
struct SettingRow {
    enum class Kind {
        Text,             // taken as it is
        Integer,          // a whole number from `min` to `max`
        OptionalInteger,  // empty (the default: none), or a whole number from `min` to `max`
        Choice,           // read by its own parser (setting_values.h), which refuses the rest
    };
    using Fill = void (*)(SettingsDraft& draft, const std::string& value, const SettingRow& row);

    std::string_view name;
    Kind kind = Kind::Text;
    std::string defaultValue;  // what an unset setting reads as
    long min = 0;
    long max = 0;
    // The paragraph under the name in --help, lines of at most 74 characters separated by "\n".
    std::string_view help;
    // Sets the field from the value found (or the default); throws SettingError for a value that
    // cannot be used.
    Fill fill = nullptr;
    // The default as --help, the manual page and the README show it, when not as usual: "empty"
    // for an empty one, a quoted text, or the value itself.
    std::string_view shownDefault;

    // Kind::Integer and OptionalInteger: the value within the bounds, or SettingError "Invalid
    // <name>: '<value>' (expected an integer from <min> to <max>)"; nothing for an empty value
    // of an OptionalInteger.
    long integer(const std::string& value) const;
    std::optional<long> optionalInteger(const std::string& value) const;
    // The default as --help shows it.
    std::string shown() const;
    SettingRow&& shownAs(std::string_view text) && {
        shownDefault = text;
        return std::move(*this);
    }
};

// Every setting, in the order of --help and of the lookup.
const std::vector<SettingRow>& settingTable();

// The row named `name`; nullptr for none.
const SettingRow* findSetting(std::string_view name);

// The "Settings (name, default, meaning):" part of --help, each row's name, shown default and
// help paragraph indented.
std::string settingsHelp();

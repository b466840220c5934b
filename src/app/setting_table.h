#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

// One setting of the program: its name, its default, how its text is read, its paragraph in
// --help, and the field of Settings it fills. The table of them is the one place a setting is
// written down: the argument check, the lookup, --help and the test against the manual page and
// the README all read it.
struct SettingRow {
    enum class Kind {
        Text,     // taken as it is
        Integer,  // a whole number from `min` to `max`
        Choice,   // read by its own parser (setting_values.h), which refuses what it cannot use
    };

    std::string_view name;
    Kind kind = Kind::Text;
    std::string defaultValue;  // what an unset setting reads as
    long min = 0;
    long max = 0;
    // The paragraph under the name in --help, lines of at most 74 characters separated by "\n".
    std::string_view help;
    // Sets the field from the value found (or the default); throws SettingError for a value that
    // cannot be used. Runs in table order, so a row may read the fields of rows above it.
    void (*fill)(Settings& settings, const std::string& value, const SettingRow& row) = nullptr;
    // The default as --help, the manual page and the README show it, when not as usual: "empty"
    // for an empty one, a quoted text, or the value itself.
    std::string_view shownDefault;

    // Kind::Integer: the value within the bounds, or SettingError.
    int integer(const std::string& value) const;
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

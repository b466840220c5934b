#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/setting_error.h"
#include "report/severity.h"
#include "scan/change_set.h"
#include "scan/shard.h"

// The parsers of the settings' values that are more than text: each turns what the user wrote
// into the value a run uses, or refuses it with the one line that ends the run (SettingError).

// The value of `name` as a whole decimal integer from `min` to `max`. Throws SettingError
// "Invalid <name>: '<value>' (expected an integer from <min> to <max>)" otherwise.
long parseBoundedInteger(const std::string& name, const std::string& value, long min, long max);

// Why `baseUrl` cannot serve as the model endpoint's base URL ("it has no scheme (such as
// https://)", "it has no path; ..." for a URL that ends at its host or port, or libcurl's
// reason for refusing it or it followed by "chat/completions"), or nothing when it can. Sends
// nothing.
std::optional<std::string> baseUrlProblem(const std::string& baseUrl);

// The value of REVIEW_FAIL_ON: empty means no gate; otherwise critical, high, medium or low in
// any letter case. Throws SettingError "Invalid REVIEW_FAIL_ON: '<value>' (expected critical,
// high, medium or low)" for anything else.
std::optional<Severity> parseFailOn(const std::string& value);

// The shard named by a REVIEW_SHARD value "i/n" (digits only, 1 <= i <= n <= 1000); nothing for
// the empty value. Throws SettingError "Invalid REVIEW_SHARD: '<value>' (expected i/n with
// 1 <= i <= n <= 1000)" otherwise.
std::optional<Shard> parseShard(const std::string& value);

// REVIEW_FILTER's value against REVIEW_BASE's: empty means `added` with a base and `nofilter`
// without. Throws SettingError for an unknown mode, and for any mode but `nofilter` without a
// base.
FilterMode parseFilterMode(const std::string& value, const std::string& base);

// One of a few words, or SettingError "Invalid <name>: '<value>' (expected a, b or c)".
template <typename Choice>
Choice parseChoice(const std::string& name, const std::string& value,
                   std::initializer_list<std::pair<std::string_view, Choice>> choices) {
    std::string words;
    std::size_t left = choices.size();
    for (const auto& [word, choice] : choices) {
        if (value == word) {
            return choice;
        }
        words.append(words.empty() ? "" : left == 1 ? " or " : ", ").append(word);
        --left;
    }
    throw SettingError("Invalid " + name + ": '" + value + "' (expected " + words + ")");
}

// REVIEW_LARGE_FILES: true for "split", false for "skip". Throws SettingError "Invalid
// REVIEW_LARGE_FILES: '<value>' (expected skip or split)" for anything else.
bool parseLargeFiles(const std::string& value);

/*
 * Turns the command line into either a checked set of arguments or a one-line refusal, and settles
 * how a folder named there meets the DATA_PATH setting. checkArguments() goes through the
 * arguments once and stops at the first it cannot accept; setting values are stepped over, not
 * kept. Its result then feeds lookupLine(), which hands the folder on as a setting, and
 * folderToReview(), which picks between that folder and the looked-up value.
 */
#include "app/arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/setting_table.h"

namespace {

constexpr std::string_view kSeeHelp = "; see reviewer --help";

bool isInfoArgument(std::string_view argument) {
    return argument == "--help" || argument == "-h" || argument == "--version";
}

bool isSettingName(std::string_view name) {
    return findSetting(name) != nullptr;
}

// The name of a "--NAME=value" or "--NAME" argument; empty for any other.
std::string_view optionName(std::string_view argument) {
    if (!argument.starts_with("--")) {
        return {};
    }
    const std::string_view body = argument.substr(2);
    // Without "=" the whole rest is the name; "--" and "--=x" both give an empty one.
    return body.substr(0, body.find('='));
}

bool isSettingArgument(std::string_view argument) {
    const std::string_view name = optionName(argument);
    return !name.empty() && isSettingName(name);
}

// The argument as a refusal shows it: a value after "=" is left out, since it may be a secret
// given to a misspelt setting (--OPENAI_API_KE=sk-...).
std::string shown(std::string_view argument) {
    const std::size_t equals = argument.find('=');
    // "--NAME=" has no value to hide, so it is shown whole.
    if (equals == std::string_view::npos || equals + 1 == argument.size()) {
        return std::string(argument);
    }
    return std::string(argument.substr(0, equals + 1)) + "...";
}

// Upper case, "-" read as "_": the spellings a user is likely to mix up count as one.
std::string normalised(std::string_view name) {
    std::string result;
    for (const char c : name) {
        // toupper() is undefined for negative values, which a plain char may hold for non-ASCII
        // bytes.
        result += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

// Levenshtein distance, keeping one row of the table instead of all of it. Two swapped letters
// cost two: "HEPL" against "HELP" is 2.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value must be saved before it is overwritten: it is the diagonal neighbour
            // of the next column.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknown(std::string_view argument) {
    std::string line = "Unknown argument '" + shown(argument) + "'";
    if (const std::string nearest = nearestKnownName(argument); !nearest.empty()) {
        line += " (did you mean --" + nearest + "?)";
    }
    return line + std::string(kSeeHelp);
}

// The empty optional marks a refusal; success carries the arguments and an empty line.
ArgumentCheck refuse(std::string line) {
    return {std::nullopt, std::move(line)};
}

}  // namespace

// Leading hyphens and everything from "=" on are dropped before comparing, so "--data-path=x" is
// compared as DATA_PATH. Empty when nothing is close enough.
std::string nearestKnownName(std::string_view written) {
    const std::size_t firstNonHyphen = written.find_first_not_of('-');
    if (firstNonHyphen == std::string_view::npos) {
        return {};
    }
    written = written.substr(firstNonHyphen);
    const std::string name = normalised(written.substr(0, written.find('=')));
    std::vector<std::string_view> candidates;
    for (const SettingRow& row : settingTable()) {
        candidates.push_back(row.name);
    }
    candidates.push_back("help");
    candidates.push_back("version");
    std::string_view best;
    std::size_t bestDistance = 0;
    for (const std::string_view candidate : candidates) {
        const std::size_t distance = editDistance(name, normalised(candidate));
        // Short names tolerate one slip, long ones two.
        const std::size_t tolerated = candidate.size() >= 8 ? 2 : 1;
        // On equal distances the earlier candidate stays, so settings win over "help" and
        // "version".
        if (distance <= tolerated && (best.empty() || distance < bestDistance)) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return std::string(best);
}

ArgumentCheck checkArguments(int argc, const char* const* argv) {
    CheckedArguments checked;
    bool dataPathGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (isInfoArgument(argument)) {
            continue;
        }
        if (argument.starts_with("--")) {
            const std::string_view name = optionName(argument);
            if (!isSettingName(name)) {
                return refuse(unknown(argument));
            }
            // Only remembered here, since the folder may still follow; the clash is judged after
            // the loop.
            dataPathGiven = dataPathGiven || name == "DATA_PATH";
            // "--DATA_PATH" is exactly 9 + 2 characters, so its value is the next argument;
            // "--DATA_PATH=" is longer and gives an empty value.
            if (argument.size() > name.size() + 2) {
                continue;  // --NAME=value: whatever follows "=" is the value
            }
            if (i + 1 == argc) {
                return refuse(std::string(argument) + " needs a value" + std::string(kSeeHelp));
            }
            const std::string_view next = argv[i + 1];
            // A known setting or info argument here means the value was forgotten. Other text with
            // hyphens passes as a value.
            if (isSettingArgument(next) || isInfoArgument(next)) {
                return refuse(std::string(argument) + " needs a value, but the next argument is " +
                              shown(next) + std::string(kSeeHelp));
            }
            ++i;  // the value, whatever it looks like
            continue;
        }
        // A folder whose name starts with "-" has to be written as "./-name".
        if (argument.empty() || argument.starts_with("-")) {
            return refuse(unknown(argument));
        }
        if (checked.folder) {
            return refuse("Unexpected argument '" + std::string(argument) +
                          "': the folder is already named by '" + *checked.folder + "'" +
                          std::string(kSeeHelp));
        }
        checked.folder = std::string(argument);
    }
    if (checked.folder && dataPathGiven) {
        return refuse("The folder is named twice, by '" + *checked.folder + "' and by --DATA_PATH" +
                      std::string(kSeeHelp));
    }
    return {std::move(checked), {}};
}

std::optional<std::string> infoWordRefusal(const std::string& folder) {
    if (folder != "help" && folder != "version") {
        return std::nullopt;
    }
    std::error_code error;
    // With the error code nothing is thrown; a failed check counts as no folder.
    if (std::filesystem::is_directory(folder, error)) {
        return std::nullopt;
    }
    return "No folder '" + folder + "'; the " + folder + " is reviewer --" + folder;
}

// The folder "src" adds " --DATA_PATH=src". checkArguments() has already refused a folder next to
// --DATA_PATH, so the two cannot compete.
std::string lookupLine(const std::string& commandLine, const CheckedArguments& arguments) {
    if (!arguments.folder) {
        return commandLine;
    }
    return commandLine + " --DATA_PATH=" + *arguments.folder;
}

std::string folderToReview(const CheckedArguments& arguments, std::string lookedUp) {
    // A DATA_PATH in the environment, even an empty one, makes the looked-up value stand over the
    // folder argument.
    if (!arguments.folder || std::getenv("DATA_PATH") != nullptr) {
        return lookedUp;
    }
    return *arguments.folder;
}

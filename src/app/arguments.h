#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the arguments after the program's path came to, once every one of them is known.
struct CheckedArguments {
    // A bare word naming the folder, as --DATA_PATH=word would; nothing when none was given.
    std::optional<std::string> folder;
};

// Checks argv[1..] before anything is read, sent or written. Known are --NAME=value and
// --NAME value for a setting of the table (setting_table.h), --help, -h, --version, and one bare
// word (not starting with "-") naming the folder. The value of --NAME=value may be anything; the
// word after
// --NAME is its value unless it is itself a setting (--OTHER=x, --OTHER) or the line ends there.
// Returns the checked arguments, or the one line that refuses the first argument not known (it
// names the argument without its value, the nearest known name when one is close, and "see
// reviewer --help").
struct ArgumentCheck {
    std::optional<CheckedArguments> arguments;
    std::string refusal;  // set exactly when `arguments` is empty
};
ArgumentCheck checkArguments(int argc, const char* const* argv);

// The known name closest to `written` ("DATA_PATH", "help", ...), when `written` differs from it
// only by letter case, "-" for "_", or an edit or two; empty otherwise. Leading hyphens and a
// value after "=" are ignored.
std::string nearestKnownName(std::string_view written);

// The line that refuses the bare folder word `folder` when it is "help" or "version" and names
// no folder (the user meant --help or --version): "No folder 'help'; the help is reviewer
// --help". Nothing otherwise: an existing folder of that name is reviewed like any other.
std::optional<std::string> infoWordRefusal(const std::string& folder);

// The command line the settings are looked up in: `commandLine` itself, with " --DATA_PATH="
// and the bare folder word appended when one was given, so that the word names the folder
// exactly as --DATA_PATH=word would, the environment still first.
std::string lookupLine(const std::string& commandLine, const CheckedArguments& arguments);

// The folder to review, given DATA_PATH as the lookup found it: the bare folder word whole,
// spaces included (the lookup's value ends at a space), unless DATA_PATH is set in the
// environment, which comes first.
std::string folderToReview(const CheckedArguments& arguments, std::string lookedUp);

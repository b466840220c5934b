/*
 * Builds the help text and the version line, and answers the arguments that ask for them. The help
 * is two fixed pieces with the output of settingsHelp() between them, so the list of settings is
 * not repeated here. handleInfoArguments prints one of the two texts, and its result steers the
 * caller: a status means the run is already answered, nullopt means it goes on.
 */
#include "app/help.h"

#include <cstring>
#include <iostream>
#include <ostream>

#include "app/setting_table.h"
#include "app/version.h"

namespace {

// Kept in step with the manual page (doc/reviewer.1); the install test compares the two. The
// settings between the head and the tail come from the table of settings.
constexpr std::string_view kHelpHead = R"(Usage: reviewer [FOLDER] [--KEY=value | --KEY value]...
       reviewer --help | -h | --version

Reviews every C, C++, C#, PHP and Lua source below a folder with a large
language model behind an OpenAI-compatible chat-completions endpoint, caches
each review, and writes the report analysis_report.json into the folder or
uploads it. FOLDER names the folder as --DATA_PATH=FOLDER would, but whole,
spaces included. Any other argument (a lower-case or single-hyphen name, or
--KEY with no value after it, say) ends the run with status 2 before anything
is read, sent or written.

)";

// After the settings, which the table of settings gives.
constexpr std::string_view kHelpTail = R"(
Each setting is looked up in this order; the first that applies wins:
  1. the environment variable of that name, even when it is empty;
  2. --KEY=value anywhere on the command line;
  3. --KEY value;
  4. the default.
A value on the command line ends at the next space and quotes are not
interpreted, so a folder path with spaces must come from the environment.
Keys are case-sensitive. Pass secrets through the environment: command lines
are visible to other users.

When the endpoint refuses "thinking" or "response_format" with a 400, the
member is left out for the rest of the run and the file is sent again.

When the endpoint answers 401, 402, 403 or 404 (or 429 for a used-up quota),
or 20 requests in a row fail, no further file is sent: one line says why, and
the files not sent get an "API Error: not sent: ..." entry.

On a terminal, a status line on standard error shows the progress and, at
the end, sums up the run; it is coloured unless NO_COLOR is set.

Exit status:
  0    the report was written or uploaded
  1    failure: a bad setting, the folder is missing, the report or an extra
       output was not written, the upload failed, a fatal error, or no file
       could be reviewed because every model request failed
  2    the REVIEW_FAIL_ON gate found issues, or an argument is not known
  130  interrupted by SIGINT; 143 by SIGTERM (reviews already received stay
       cached; no report is written)

Example:
  OPENAI_API_KEY=sk-... reviewer --DATA_PATH ~/src/game --REVIEW_JOBS=8

The manual page (man reviewer) says more.
)";

}  // namespace

std::string_view helpText() {
    // Joined on the first call and kept until the process ends, so the returned view stays valid
    // after the return.
    static const std::string text =
        std::string(kHelpHead) + settingsHelp() + std::string(kHelpTail);
    return text;
}

std::string versionLine() {
    return std::string("reviewer ") + kReviewerVersion;
}

std::optional<int> handleInfoArguments(int argc, const char* const* argv, std::ostream& out) {
    // Index 0 is the program's path; without further arguments the loop body never runs and the
    // result is nullopt.
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        // Whole-word comparison: --help=x and --Help are passed over here, and the search goes on
        // with the next argument.
        if (!help && std::strcmp(argv[i], "--version") != 0) {
            continue;
        }
        if (help) {
            out << helpText();
        } else {
            // The version line comes without a line feed, so one is added; the help text ends with
            // its own.
            out << versionLine() << "\n";
        }
        // The text may still sit in the stream's buffer. Flushing before the test lets a failed
        // write, to a full disk for example, turn into status 1 instead of showing up after 0 was
        // returned.
        out.flush();
        if (!out) {
            std::cerr << "reviewer: cannot write to standard output\n";
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

#include "app/help.h"

#include <cstring>
#include <iostream>
#include <ostream>

#include "app/version.h"

namespace {

// Kept in step with the manual page (doc/reviewer.1); the install test compares the two.
constexpr std::string_view kHelpText = R"(Usage: reviewer [--KEY=value | --KEY value]...
       reviewer --help | --version

Reviews every C, C++, C#, PHP and Lua source below a folder with a large
language model behind an OpenAI-compatible chat-completions endpoint, caches
each review, and writes the report analysis_report.json into the folder or
uploads it.

Settings (name, default, meaning):
  DATA_PATH (default ".")
      Folder to review; the report is written into it.
  DATA_UPLOAD_URL (default empty)
      When set, POST the report there instead of writing it.
  DATA_AUTH_TOKEN (default empty)
      Bearer token of the upload.
  DATA_CACHE_PATH (default "analysis_cache.db")
      SQLite file of the review cache, or a postgresql:// (postgres://) URI
      for a shared PostgreSQL cache.
  OPENAI_API_KEY (default empty)
      API key of the model endpoint.
  OPENAI_API_URL (default "https://api.deepseek.com/v1/")
      Base URL of the endpoint; it must end in "/".
  OPENAI_MODEL (default "deepseek-chat")
      Model identifier sent with every request.
  REVIEW_JOBS (default 1)
      Model requests in flight at once, 1 to 64.
  OPENAI_TIMEOUT (default 30)
      Seconds one model exchange may take, 1 to 3600.
  OPENAI_RETRIES (default 0)
      Times a failed model request is tried again, 0 to 10.
  REVIEW_SARIF (default empty)
      Also write a SARIF 2.1.0 log to this path.
  REVIEW_MARKDOWN (default empty)
      Also write a Markdown summary to this path.
  REVIEW_HTML (default empty)
      Also write an HTML page of the run, with the code around each issue, to
      this path.
  REVIEW_FAIL_ON (default empty)
      critical, high, medium or low: exit with status 2 when a review holds
      an issue that severe or worse.
  REVIEW_GITIGNORE (default 1)
      Skip what git ignores when the folder lies in a git work tree; 0 turns
      this off.
  REVIEW_EXCLUDE (default empty)
      Comma-separated .gitignore-style patterns of paths not to review.
  REVIEW_MAX_BYTES (default 50000)
      Largest file sent to the model, 1 to 10000000.
  REVIEW_SHARD (default empty)
      i/n: review only shard i of n, 1 <= i <= n <= 1000.

Each setting is looked up in this order; the first that applies wins:
  1. the environment variable of that name, even when it is empty;
  2. --KEY=value anywhere on the command line;
  3. --KEY value;
  4. the default.
A value on the command line ends at the next space and quotes are not
interpreted, so a folder path with spaces must come from the environment.
Keys are case-sensitive. Pass secrets through the environment: command lines
are visible to other users.

Exit status:
  0    the report was written or uploaded
  1    failure: a bad setting, the folder is missing, the report or an extra
       output was not written, the upload failed, a fatal error, or no file
       could be reviewed because every model request failed
  2    the REVIEW_FAIL_ON gate found issues
  130  interrupted by SIGINT; 143 by SIGTERM (reviews already received stay
       cached; no report is written)

Example:
  OPENAI_API_KEY=sk-... reviewer --DATA_PATH ~/src/game --REVIEW_JOBS=8

The manual page (man reviewer) says more.
)";

}  // namespace

std::string_view helpText() {
    return kHelpText;
}

std::string versionLine() {
    return std::string("reviewer ") + kReviewerVersion;
}

std::optional<int> handleInfoArguments(int argc, const char* const* argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0;
        if (!help && std::strcmp(argv[i], "--version") != 0) {
            continue;
        }
        if (help) {
            out << helpText();
        } else {
            out << versionLine() << "\n";
        }
        out.flush();
        if (!out) {
            std::cerr << "reviewer: cannot write to standard output\n";
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

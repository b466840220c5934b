#include "app/help.h"

#include <cstring>
#include <iostream>
#include <ostream>

#include "app/version.h"

namespace {

// Kept in step with the manual page (doc/reviewer.1); the install test compares the two.
constexpr std::string_view kHelpText = R"(Usage: reviewer [FOLDER] [--KEY=value | --KEY value]...
       reviewer --help | -h | --version

Reviews every C, C++, C#, PHP and Lua source below a folder with a large
language model behind an OpenAI-compatible chat-completions endpoint, caches
each review, and writes the report analysis_report.json into the folder or
uploads it. FOLDER names the folder as --DATA_PATH=FOLDER would, but whole,
spaces included. Any other argument (a lower-case or single-hyphen name, or
--KEY with no value after it, say) ends the run with status 2 before anything
is read, sent or written.

Settings (name, default, meaning):
  DATA_PATH (default ".")
      Folder to review; the report is written into it.
  DATA_UPLOAD_URL (default empty)
      When set, POST the report there instead of writing it.
  DATA_AUTH_TOKEN (default empty)
      Bearer token of the upload.
  DATA_CACHE_PATH (default "analysis_cache.db")
      SQLite file of the review cache, relative to the working directory, or
      a postgresql:// (postgres://) URI for a shared PostgreSQL cache.
  OPENAI_API_KEY (default empty)
      API key of the model endpoint.
  OPENAI_API_URL (default "https://api.deepseek.com/v1/")
      Base URL of the endpoint; it must end in "/", as "chat/completions" is
      appended to it. A URL without a scheme ends the run before anything
      is sent.
  OPENAI_MODEL (default "deepseek-chat")
      Model identifier sent with every request.
  REVIEW_JOBS (default 1)
      Model requests in flight at once, 1 to 64.
  OPENAI_TIMEOUT (default 30)
      Seconds one model exchange may take, 1 to 3600.
  OPENAI_RETRIES (default 0)
      Times a failed model request is tried again, 0 to 10.
  OPENAI_THINKING (default disabled)
      The request's "thinking" member: disabled, enabled, or omit (none).
  OPENAI_RESPONSE_FORMAT (default json_object)
      The request's "response_format": json_object, json_schema (the review's
      schema in strict mode), or omit (none).
  OPENAI_MAX_TOKENS (default empty)
      When set, sent as "max_tokens", 1 to 1000000.
  OPENAI_REPAIR (default 0)
      1: an answer that holds no review gets one more turn asking for the
      JSON object alone; only a review that then parses is cached.
  REVIEW_SARIF (default empty)
      Also write a SARIF 2.1.0 log to this path: one result per issue, by
      severity, with file and line; files without a review as notifications.
  REVIEW_MARKDOWN (default empty)
      Also write a Markdown summary to this path: file counts, tokens,
      issues by severity, the critical and high ones, the files not
      reviewed with their size and reason, and each file's review.
  REVIEW_HTML (default empty)
      Also write an HTML page of the run, with the code around each issue, to
      this path.
  REVIEW_CODE_QUALITY (default empty)
      Also write a Code Quality report (GitLab's artifacts:reports:codequality)
      to this path: one object per issue, paths from the repository's top.
  REVIEW_FAIL_ON (default empty)
      critical, high, medium or low: exit with status 2 when a review holds
      an issue that severe or worse.
  REVIEW_GITIGNORE (default 1)
      Skip what git ignores when the folder lies in a git work tree; 0 turns
      this off.
  REVIEW_EXCLUDE (default empty)
      Comma-separated .gitignore-style patterns of paths not to review, as
      in "vendor/, third_party/, *.pb.cc". Blanks after a comma are not part
      of the next pattern; "\ " starts a pattern with a blank, "\," puts a
      comma in one.
  REVIEW_MAX_BYTES (default 50000)
      Largest file sent to the model, 1 to 10000000.
  REVIEW_LARGE_FILES (default skip)
      skip: a larger file is not reviewed. split: it is reviewed in parts of
      at most REVIEW_MAX_BYTES bytes, cut where its content says, so that an
      edit re-pays only the part it touched.
  REVIEW_SPLIT_MAX_BYTES (default 10000000)
      Largest file reviewed in parts, 1 to 100000000.
  REVIEW_LINE_NUMBERS (default 0)
      1: whole files, too, are sent with numbered lines, as parts are.
  REVIEW_SHARD (default empty)
      i/n: review only shard i of n, 1 <= i <= n <= 1000.
  REVIEW_BASE (default empty)
      A git revision (origin/main, a commit): review only the sources that
      differ between its merge base with HEAD and the work tree.
  REVIEW_FILTER (default nofilter, or added when REVIEW_BASE is set)
      Which issues count in the SARIF log, the Markdown summary and the gate:
      added (on an added or changed line), diff_context (within the diff's
      hunks, 3 lines of context), file (anywhere in a changed file) or
      nofilter (all). Without REVIEW_BASE only nofilter is allowed.
  REVIEW_DRY_RUN (default 0)
      1: walk, read, look up the cache and cut parts as a run would, then
      print what would be sent (files, parts, bytes, estimated prompt tokens,
      requests) and stop: no model request, no report, no other output, the
      cache unchanged.
  REVIEW_MAX_REQUESTS (default empty)
      Most model requests one run starts, retries included, 1 to 10000000.
  REVIEW_MAX_TOKENS (default empty)
      Most tokens one run may use as the endpoint reports them, 1 to
      1000000000000; once reached, no further request starts.
  REVIEW_PR (default empty)
      github: after the run, post the issues that count on the lines of the
      pull request of this CI run (one review; comments already there are not
      repeated) and keep one summary comment up to date. The pull request
      comes from GITHUB_TOKEN, GITHUB_API_URL, GITHUB_REPOSITORY and the event
      file at GITHUB_EVENT_PATH; its base commit is REVIEW_BASE's default.
      gitlab: the same on the merge request of this pipeline, one thread per
      issue and one summary note, from CI_API_V4_URL, CI_PROJECT_ID,
      CI_MERGE_REQUEST_IID, CI_MERGE_REQUEST_DIFF_BASE_SHA, CI_COMMIT_SHA and
      GITLAB_TOKEN (a token with the api scope).
  REVIEW_PR_MAX_COMMENTS (default 20)
      Most new inline comments one run posts, 0 to 200; the rest go to the
      summary comment.
  REVIEW_PR_NUMBER (default empty)
      The pull request's number, instead of the event's (GitLab: instead of
      CI_MERGE_REQUEST_IID).
  REVIEW_STAT_INDEX (default 1)
      1: keep a local index of the files' stats and take a file whose stats
      are unchanged to have the content last read, without reading it; 0:
      read and hash every file.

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
    return kHelpText;
}

std::string versionLine() {
    return std::string("reviewer ") + kReviewerVersion;
}

std::optional<int> handleInfoArguments(int argc, const char* const* argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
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

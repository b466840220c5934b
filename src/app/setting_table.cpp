/*
 * Turns the command line and the configured values into one Settings object, driven by a table
 * whose rows hold a setting's name, default, bounds, help text and the function that stores its
 * value. Settings::resolve walks the rows in table order and lets each fill a shared
 * SettingsDraft; settle() then works out what depends on more than one row, and the settings are
 * moved out. The help text and the lookup by name read the same table, so a new row reaches
 * parsing and help together. The table is built on first use and stays constant after that. A
 * value that is refused throws out of the whole resolution, which planRun() turns into one line on
 * standard error when it is a SettingError.
 */
#include "app/setting_table.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/config.h"
#include "app/setting_values.h"
#include "review/file_review.h"

namespace {

using Fill = SettingRow::Fill;

// The zero bounds are placeholders, as a fill of this kind stores the string and does not call
// row.integer(). The help text is held as a view, so it has to outlive the table; a string literal
// does.
SettingRow text(std::string_view name, std::string defaultValue, std::string_view help, Fill fill) {
    return {name, SettingRow::Kind::Text, std::move(defaultValue), 0, 0, help, fill, {}};
}

// The default is kept as text so that it takes the same way as a configured value: 30 becomes
// "30", and the row's fill parses it back to 30 under the same bounds. A default outside min and
// max would therefore be handled like a bad value from the user.
SettingRow integer(std::string_view name, long defaultValue, long min, long max,
                   std::string_view help, Fill fill) {
    return {name, SettingRow::Kind::Integer, std::to_string(defaultValue), min, max, help, fill,
            {}};
}

// The empty default stands for "not set", which SettingRow::optionalInteger() turns into nullopt.
// The bounds apply to a value that is not empty.
SettingRow optionalInteger(std::string_view name, long min, long max, std::string_view help,
                           Fill fill) {
    return {name, SettingRow::Kind::OptionalInteger, "", min, max, help, fill, {}};
}

// The row does not hold the accepted words; they live in the fill's parser or, for REVIEW_PR, in
// settle(). The kind still matters to shown(), which prints such a default without quotes.
SettingRow choice(std::string_view name, std::string defaultValue, std::string_view help,
                  Fill fill) {
    return {name, SettingRow::Kind::Choice, std::move(defaultValue), 0, 0, help, fill, {}};
}

// The order of the rows is both the order of the help text and the order of the fills, so of two
// refused values the earlier row's is reported. A fill must not rely on another row having been
// read: what depends on two settings is left in the draft for settle().
std::vector<SettingRow> makeTable() {
    // The defaults come from the review code's own constants, so the help text and the reviewer
    // cannot drift apart. The casts match the long that integer() takes.
    constexpr long kMaxBytes = static_cast<long>(kDefaultMaxFileBytes);
    constexpr long kSplitMaxBytes = static_cast<long>(kDefaultSplitMaxBytes);
    return {
        text("DATA_PATH", ".", "Folder to review; the report is written into it.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // Not yet the final folder: planRun() passes it through folderToReview() together
                 // with the arguments once resolve() has returned.
                 d.settings.dataPath = value;
             }),
        text("DATA_UPLOAD_URL", "", "When set, POST the report there instead of writing it.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // Whether this is empty decides the delivery: makeReportDelivery() writes the
                 // report into the folder when it is, and checkOutputs() then tests that the
                 // report file can be written.
                 d.settings.uploadUrl = value;
             }),
        text("DATA_AUTH_TOKEN", "", "Bearer token of the upload.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.authToken = value;
             }),
        text("DATA_CACHE_PATH", kDefaultCachePath,
             "SQLite file of the review cache, relative to the working directory, or\n"
             "a postgresql:// (postgres://) URI for a shared PostgreSQL cache.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // Kept as one string for both kinds of cache. openStatIndex() looks at its prefix
                 // to tell a PostgreSQL URI from an SQLite path, so it must be stored unchanged.
                 d.settings.cachePath = value;
             }),
        text("OPENAI_API_KEY", "", "API key of the model endpoint.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.apiKey = value;
             }),
        text("OPENAI_API_URL", kDefaultApiUrl,
             "Base URL of the endpoint; it must end in \"/\", as \"chat/completions\" is\n"
             "appended to it. A URL without a scheme ends the run before anything\n"
             "is sent.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // Checked before it is stored, so that a malformed address ends the run while the
                 // settings are still being read and no client exists. The default address goes
                 // through the same check.
                 if (const std::optional<std::string> problem = baseUrlProblem(value)) {
                     throw SettingError("Invalid OPENAI_API_URL '" + value + "': " + *problem);
                 }
                 d.settings.apiUrl = value;
             }),
        text("OPENAI_MODEL", kDefaultModel, "Model identifier sent with every request.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.model = value;
             }),
        integer("REVIEW_JOBS", 1, 1, 64, "Model requests in flight at once, 1 to 64.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // The bounds come from the row that resolve() hands back to its own fill, so
                    // they are written once, in the table. The narrowing to int loses nothing, as
                    // the largest value allowed is 64.
                    d.settings.jobs = static_cast<int>(row.integer(value));
                }),
        integer("OPENAI_TIMEOUT", 30, 1, 3600, "Seconds one model exchange may take, 1 to 3600.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    d.settings.modelTimeoutSeconds = static_cast<int>(row.integer(value));
                }),
        integer("OPENAI_RETRIES", 0, 0, 10, "Times a failed model request is tried again, 0 to 10.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    d.settings.modelRetries = static_cast<int>(row.integer(value));
                }),
        choice("OPENAI_THINKING", "disabled",
               "The request's \"thinking\" member: disabled, enabled, or omit (none).",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   using Thinking = RequestMembers::Thinking;
                   // The default word is parsed like a configured one, so it has to stay among the
                   // pairs listed here. A new enumerator needs its word here and in the help text.
                   d.settings.requestMembers.thinking =
                       parseChoice<Thinking>("OPENAI_THINKING", value,
                                             {{"disabled", Thinking::Disabled},
                                              {"enabled", Thinking::Enabled},
                                              {"omit", Thinking::Omit}});
               }),
        choice("OPENAI_RESPONSE_FORMAT", "json_object",
               "The request's \"response_format\": json_object, json_schema (the review's\n"
               "schema in strict mode), or omit (none).",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   using Format = RequestMembers::ResponseFormat;
                   d.settings.requestMembers.responseFormat =
                       parseChoice<Format>("OPENAI_RESPONSE_FORMAT", value,
                                           {{"json_object", Format::JsonObject},
                                            {"json_schema", Format::JsonSchema},
                                            {"omit", Format::Omit}});
               }),
        optionalInteger("OPENAI_MAX_TOKENS", 1, 1000000,
                        "When set, sent as \"max_tokens\", 1 to 1000000.",
                        [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                            // Stays an optional: an empty value gives nullopt, which differs from
                            // each number the row admits, the smallest being 1.
                            d.settings.requestMembers.maxTokens = row.optionalInteger(value);
                        }),
        integer("OPENAI_REPAIR", 0, 0, 1,
                "1: an answer that holds no review gets one more turn asking for the\n"
                "JSON object alone; only a review that then parses is cached.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // The row admits 0 and 1, so the comparison with 1 covers both cases. The
                    // other on/off settings are read in the same way.
                    d.settings.repairAnswers = row.integer(value) == 1;
                }),
        text("REVIEW_SARIF", "",
             "Also write a SARIF 2.1.0 log to this path: one result per issue, by\n"
             "severity, with file and line; files without a review as notifications.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // An empty path means that this output is not wanted: RunOutputs builds the sink,
                 // and checkOutputs() tests the path, when it is not empty. The Markdown, HTML and
                 // Code Quality paths below follow the same rule.
                 d.settings.sarifPath = value;
             }),
        text("REVIEW_MARKDOWN", "",
             "Also write a Markdown summary to this path: file counts, tokens,\n"
             "issues by severity, the critical and high ones, the files not\n"
             "reviewed with their size and reason, and each file's review.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.markdownPath = value;
             }),
        text("REVIEW_HTML", "",
             "Also write an HTML page of the run, with the code around each issue, to\n"
             "this path.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.htmlPath = value;
             }),
        text("REVIEW_CODE_QUALITY", "",
             "Also write a Code Quality report (GitLab's artifacts:reports:codequality)\n"
             "to this path: one object per issue, paths from the repository's top.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.settings.codeQualityPath = value;
             }),
        choice("REVIEW_FAIL_ON", "",
               "critical, high, medium or low: exit with status 2 when a review holds\n"
               "an issue that severe or worse.",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   // The empty default is parsed here too, so parseFailOn() must accept an empty
                   // string as "no gate asked for".
                   d.settings.failOn = parseFailOn(value);
               }),
        integer("REVIEW_GITIGNORE", 1, 0, 1,
                "Skip what git ignores when the folder lies in a git work tree; 0 turns\n"
                "this off.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    d.settings.useGitIgnore = row.integer(value) == 1;
                }),
        text("REVIEW_EXCLUDE", "",
             "Comma-separated .gitignore-style patterns of paths not to review, as\n"
             "in \"vendor/, third_party/, *.pb.cc\". Blanks after a comma are not part\n"
             "of the next pattern; \"\\ \" starts a pattern with a blank, \"\\,\" puts a\n"
             "comma in one.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // Stored as written, without trimming or splitting: blanks and backslashes carry
                 // meaning in the pattern list, and the analyzer receives the string as it is.
                 d.settings.excludePatterns = value;
             }),
        integer("REVIEW_MAX_BYTES", kMaxBytes, 1, 10000000,
                "Largest file sent to the model, 1 to 10000000.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // The upper bound of 10000000 fits an int, and the lower bound of 1 keeps the
                    // later cast to std::size_t in analyzerOptionsOf() from turning a negative
                    // number into a huge one. Raising the bound past the range of int would need a
                    // wider field.
                    d.settings.maxFileBytes = static_cast<int>(row.integer(value));
                }),
        choice("REVIEW_LARGE_FILES", "skip",
               "skip: a larger file is not reviewed. split: it is reviewed in parts of\n"
               "at most REVIEW_MAX_BYTES bytes, cut where its content says, so that an\n"
               "edit re-pays only the part it touched.",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   d.settings.splitLargeFiles = parseLargeFiles(value);
               }),
        integer("REVIEW_SPLIT_MAX_BYTES", kSplitMaxBytes, 1, 100000000,
                "Largest file reviewed in parts, 1 to 100000000.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // The same reasoning as for REVIEW_MAX_BYTES: 100000000 is still within a
                    // 32-bit int. The two limits are not compared with each other here.
                    d.settings.splitMaxBytes = static_cast<int>(row.integer(value));
                }),
        integer("REVIEW_LINE_NUMBERS", 0, 0, 1,
                "1: whole files, too, are sent with numbered lines, as parts are.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    d.settings.numberLines = row.integer(value) == 1;
                }),
        choice("REVIEW_SHARD", "", "i/n: review only shard i of n, 1 <= i <= n <= 1000.",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   // As with REVIEW_FAIL_ON, the empty default reaches the parser, which has to
                   // take it as "no shard".
                   d.settings.shard = parseShard(value);
               }),
        text("REVIEW_BASE", "",
             "A git revision (origin/main, a commit): review only the sources that\n"
             "differ between its merge base with HEAD and the work tree.",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 // May still change: when it is left empty, settle() fills it from the base commit
                 // of the pull or merge request.
                 d.settings.reviewBase = value;
             }),
        choice("REVIEW_FILTER", "",
               "Which issues count in the SARIF log, the Markdown summary and the gate:\n"
               "added (on an added or changed line), diff_context (within the diff's\n"
               "hunks, 3 lines of context), file (anywhere in a changed file) or\n"
               "nofilter (all). Without REVIEW_BASE only nofilter is allowed.",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   // Kept as text because the default mode depends on whether a base revision
                   // exists, and that is known once the pull request has been looked at.
                   d.filter = value;  // settled with REVIEW_BASE
               })
            .shownAs("nofilter, or added when REVIEW_BASE is set"),
        integer("REVIEW_DRY_RUN", 0, 0, 1,
                "1: walk, read, look up the cache and cut parts as a run would, then\n"
                "print what would be sent (files, parts, bytes, estimated prompt tokens,\n"
                "requests) and stop: no model request, no report, no other output, the\n"
                "cache unchanged.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // runReviewer() chooses between dryRun() and run() by this flag, after
                    // planRun() has checked the other settings and computed the change as for a
                    // real run.
                    d.settings.dryRun = row.integer(value) == 1;
                }),
        optionalInteger("REVIEW_MAX_REQUESTS", 1, 10000000,
                        "Most model requests one run starts, retries included, 1 to 10000000.",
                        [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                            // Without a value the field is not touched and keeps what Settings
                            // starts with. The lower bound of 1 makes the cast to an unsigned type
                            // harmless.
                            if (const std::optional<long> limit = row.optionalInteger(value)) {
                                d.settings.maxRequests = static_cast<std::uint64_t>(*limit);
                            }
                        }),
        optionalInteger("REVIEW_MAX_TOKENS", 1, 1000000000000,
                        "Most tokens one run may use as the endpoint reports them, 1 to\n"
                        "1000000000000; once reached, no further request starts.",
                        [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                            // An empty value again leaves the initial limit in place, as for
                            // REVIEW_MAX_REQUESTS.
                            if (const std::optional<long> limit = row.optionalInteger(value)) {
                                d.settings.maxTokens = static_cast<std::uint64_t>(*limit);
                            }
                        }),
        choice("REVIEW_PR", "",
               "github: after the run, post the issues that count on the lines of the\n"
               "pull request of this CI run (one review; comments already there are not\n"
               "repeated) and keep one summary comment up to date. The pull request\n"
               "comes from GITHUB_TOKEN, GITHUB_API_URL, GITHUB_REPOSITORY and the event\n"
               "file at GITHUB_EVENT_PATH; its base commit is REVIEW_BASE's default.\n"
               "gitlab: the same on the merge request of this pipeline, one thread per\n"
               "issue and one summary note, from CI_API_V4_URL, CI_PROJECT_ID,\n"
               "CI_MERGE_REQUEST_IID, CI_MERGE_REQUEST_DIFF_BASE_SHA, CI_COMMIT_SHA and\n"
               "GITLAB_TOKEN (a token with the api scope).",
               [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                   // The word is not checked yet: the request is built from it and from
                   // REVIEW_PR_NUMBER, whose row comes later in the table.
                   d.pullRequest = value;  // settled with REVIEW_PR_NUMBER
               }),
        integer("REVIEW_PR_MAX_COMMENTS", 20, 0, 200,
                "Most new inline comments one run posts, 0 to 200; the rest go to the\n"
                "summary comment.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // Zero is a valid limit here, unlike for the request and token budgets, and
                    // sends the issues to the summary comment alone.
                    d.settings.pullRequestMaxComments = static_cast<int>(row.integer(value));
                }),
        text("REVIEW_PR_NUMBER", "",
             "The pull request's number, instead of the event's (GitLab: instead of\n"
             "CI_MERGE_REQUEST_IID).",
             [](SettingsDraft& d, const std::string& value, const SettingRow& /*row*/) {
                 d.pullRequestNumber = value;
             }),
        integer("REVIEW_STAT_INDEX", 1, 0, 1,
                "1: keep a local index of the files' stats and take a file whose stats\n"
                "are unchanged to have the content last read, without reading it; 0:\n"
                "read and hash every file.",
                [](SettingsDraft& d, const std::string& value, const SettingRow& row) {
                    // A value of 1 permits the index but does not guarantee it: openStatIndex()
                    // still leaves it out for a run of a change, or when the folder's canonical
                    // path cannot be found.
                    d.settings.statIndex = row.integer(value) == 1;
                }),
    };
}

// What one setting gives another, once every row is read: REVIEW_PR's request (with
// REVIEW_PR_NUMBER), whose base commit is REVIEW_BASE's default, which decides REVIEW_FILTER's.
void settle(SettingsDraft& draft) {
    Settings& settings = draft.settings;
    // At most one of the two requests is ever set. finishOutputs() depends on this: it posts to
    // GitHub when that request exists and otherwise dereferences the GitLab one. An empty word
    // sets neither.
    if (draft.pullRequest == "github") {
        settings.gitHubPullRequest = gitHubPullRequest(draft.pullRequestNumber);
    } else if (draft.pullRequest == "gitlab") {
        settings.gitLabMergeRequest = gitLabMergeRequest(draft.pullRequestNumber);
    } else if (!draft.pullRequest.empty()) {
        throw SettingError("Invalid REVIEW_PR: '" + draft.pullRequest +
                           "' (expected github or gitlab)");
    } else if (!draft.pullRequestNumber.empty()) {
        pullRequestNumberOf(draft.pullRequestNumber);  // unused, but refused as with REVIEW_PR set
    }
    // A REVIEW_BASE given by the user wins; the request's base commit is a fallback. This has to
    // come after the request is built and before the filter is parsed.
    if (settings.reviewBase.empty() && settings.gitHubPullRequest) {
        settings.reviewBase = settings.gitHubPullRequest->baseCommit;
    }
    if (settings.reviewBase.empty() && settings.gitLabMergeRequest) {
        settings.reviewBase = settings.gitLabMergeRequest->baseCommit;
    }
    // Must stay last, as it reads the settled base. With REVIEW_PR=github and no REVIEW_BASE, a
    // base commit "abc123" has become reviewBase by now, so an empty REVIEW_FILTER is judged as in
    // a run with a base. Parsed earlier, it would see an empty base, for which the help allows
    // nofilter alone.
    settings.reviewFilter = parseFilterMode(draft.filter, settings.reviewBase);
}

}  // namespace

// Takes the command line as one joined string and searches it once per setting. It returns
// complete settings or throws; a half-filled draft does not leave this method.
Settings Settings::resolve(const std::string& commandLine) {
    SettingsDraft draft;
    for (const SettingRow& row : settingTable()) {
        // The row is passed to its own fill so that the lambda can reach the name and bounds
        // without capturing anything. The default goes in with the lookup, so a fill runs for each
        // row whether or not the setting was given.
        row.fill(draft, getConfigValue(std::string(row.name), commandLine, row.defaultValue), row);
    }
    settle(draft);
    // The explicit move is needed: a member of a local object is not moved implicitly on return,
    // and would be copied.
    return std::move(draft.settings);
}

// Not to be confused with the free function of the same name above, which builds a row. This one
// parses a value under the row's bounds and passes the name along with it.
long SettingRow::integer(const std::string& value) const {
    return parseBoundedInteger(std::string(name), value, min, max);
}

// An empty string alone counts as unset. A "0" for OPENAI_MAX_TOKENS is not taken as "none" but
// goes on to the parse with its bounds of 1 to 1000000.
std::optional<long> SettingRow::optionalInteger(const std::string& value) const {
    if (value.empty()) {
        return std::nullopt;
    }
    return integer(value);
}

// Gives the default as the help prints it: "." for DATA_PATH in quotes, 1 for REVIEW_JOBS without,
// and the word empty for DATA_UPLOAD_URL.
std::string SettingRow::shown() const {
    // Tested first because REVIEW_FILTER has an empty default and a wording of its own; the next
    // test would otherwise print "empty" for it.
    if (!shownDefault.empty()) {
        return std::string(shownDefault);
    }
    if (defaultValue.empty()) {
        return "empty";
    }
    return kind == Kind::Text ? "\"" + defaultValue + "\"" : defaultValue;
}

// The local static is initialized once, on the first call, even when threads race for it. As the
// vector is constant afterwards, references and pointers to its rows stay valid until the program
// ends.
const std::vector<SettingRow>& settingTable() {
    static const std::vector<SettingRow> table = makeTable();
    return table;
}

// The name must match exactly, including case. The result points into the static table, so the
// caller does not own it, and it is null for an unknown name.
const SettingRow* findSetting(std::string_view name) {
    const std::vector<SettingRow>& table = settingTable();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const SettingRow& row) { return row.name == name; });
    return found == table.end() ? nullptr : &*found;
}

// Lists the settings in table order, with the name and default on one line and the help text
// indented below it.
std::string settingsHelp() {
    std::string text = "Settings (name, default, meaning):\n";
    for (const SettingRow& row : settingTable()) {
        text.append("  ").append(row.name).append(" (default ").append(row.shown()).append(")\n");
        std::string_view help = row.help;
        // Cuts the help text at its line feeds so that each piece gets the indent: "a\nb" gives
        // two indented lines. A trailing line feed adds no blank line, since the rest is then
        // empty and the loop ends.
        while (!help.empty()) {
            const std::size_t end = help.find('\n');
            text.append("      ").append(help.substr(0, end)).append("\n");
            // The last piece has no line feed, so end is npos; npos + 1 would wrap to 0, substr(0)
            // would return the same text again and the loop would not end.
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
    }
    return text;
}

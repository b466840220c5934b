#include "app/setting_table.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/config.h"
#include "app/setting_values.h"
#include "review/file_review.h"

namespace {

using Fill = void (*)(Settings&, const std::string&, const SettingRow&);

SettingRow text(std::string_view name, std::string defaultValue, std::string_view help, Fill fill) {
    return {name, SettingRow::Kind::Text, std::move(defaultValue), 0, 0, help, fill, {}};
}

SettingRow integer(std::string_view name, long defaultValue, long min, long max,
                   std::string_view help, Fill fill) {
    return {name, SettingRow::Kind::Integer, std::to_string(defaultValue), min, max, help, fill,
            {}};
}

SettingRow choice(std::string_view name, std::string defaultValue, std::string_view help,
                  Fill fill) {
    return {name, SettingRow::Kind::Choice, std::move(defaultValue), 0, 0, help, fill, {}};
}

std::vector<SettingRow> makeTable() {
    constexpr long kMaxBytes = static_cast<long>(kDefaultMaxFileBytes);
    constexpr long kSplitMaxBytes = static_cast<long>(kDefaultSplitMaxBytes);
    return {
        text("DATA_PATH", ".", "Folder to review; the report is written into it.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.dataPath = value;
             }),
        text("DATA_UPLOAD_URL", "", "When set, POST the report there instead of writing it.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.uploadUrl = value;
             }),
        text("DATA_AUTH_TOKEN", "", "Bearer token of the upload.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.authToken = value;
             }),
        text("DATA_CACHE_PATH", kDefaultCachePath,
             "SQLite file of the review cache, relative to the working directory, or\n"
             "a postgresql:// (postgres://) URI for a shared PostgreSQL cache.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.cachePath = value;
             }),
        text("OPENAI_API_KEY", "", "API key of the model endpoint.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.apiKey = value;
             }),
        text("OPENAI_API_URL", kDefaultApiUrl,
             "Base URL of the endpoint; it must end in \"/\", as \"chat/completions\" is\n"
             "appended to it. A URL without a scheme ends the run before anything\n"
             "is sent.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 if (const std::optional<std::string> problem = baseUrlProblem(value)) {
                     throw SettingError("Invalid OPENAI_API_URL '" + value + "': " + *problem);
                 }
                 s.apiUrl = value;
             }),
        text("OPENAI_MODEL", kDefaultModel, "Model identifier sent with every request.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.model = value;
             }),
        integer("REVIEW_JOBS", 1, 1, 64, "Model requests in flight at once, 1 to 64.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.jobs = row.integer(value);
                }),
        integer("OPENAI_TIMEOUT", 30, 1, 3600, "Seconds one model exchange may take, 1 to 3600.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.modelTimeoutSeconds = row.integer(value);
                }),
        integer("OPENAI_RETRIES", 0, 0, 10, "Times a failed model request is tried again, 0 to 10.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.modelRetries = row.integer(value);
                }),
        text("REVIEW_SARIF", "",
             "Also write a SARIF 2.1.0 log to this path: one result per issue, by\n"
             "severity, with file and line; files without a review as notifications.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.sarifPath = value;
             }),
        text("REVIEW_MARKDOWN", "",
             "Also write a Markdown summary to this path: file counts, tokens,\n"
             "issues by severity, the critical and high ones, the files not\n"
             "reviewed with their size and reason, and each file's review.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.markdownPath = value;
             }),
        text("REVIEW_HTML", "",
             "Also write an HTML page of the run, with the code around each issue, to\n"
             "this path.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.htmlPath = value;
             }),
        choice("REVIEW_FAIL_ON", "",
               "critical, high, medium or low: exit with status 2 when a review holds\n"
               "an issue that severe or worse.",
               [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                   s.failOn = parseFailOn(value);
               }),
        integer("REVIEW_GITIGNORE", 1, 0, 1,
                "Skip what git ignores when the folder lies in a git work tree; 0 turns\n"
                "this off.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.useGitIgnore = row.integer(value) == 1;
                }),
        text("REVIEW_EXCLUDE", "",
             "Comma-separated .gitignore-style patterns of paths not to review, as\n"
             "in \"vendor/, third_party/, *.pb.cc\". Blanks after a comma are not part\n"
             "of the next pattern; \"\\ \" starts a pattern with a blank, \"\\,\" puts a\n"
             "comma in one.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.excludePatterns = value;
             }),
        integer("REVIEW_MAX_BYTES", kMaxBytes, 1, 10000000,
                "Largest file sent to the model, 1 to 10000000.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.maxFileBytes = row.integer(value);
                }),
        choice("REVIEW_LARGE_FILES", "skip",
               "skip: a larger file is not reviewed. split: it is reviewed in parts of\n"
               "at most REVIEW_MAX_BYTES bytes, cut where its content says, so that an\n"
               "edit re-pays only the part it touched.",
               [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                   s.splitLargeFiles = parseLargeFiles(value);
               }),
        integer("REVIEW_SPLIT_MAX_BYTES", kSplitMaxBytes, 1, 100000000,
                "Largest file reviewed in parts, 1 to 100000000.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.splitMaxBytes = row.integer(value);
                }),
        integer("REVIEW_LINE_NUMBERS", 0, 0, 1,
                "1: whole files, too, are sent with numbered lines, as parts are.",
                [](Settings& s, const std::string& value, const SettingRow& row) {
                    s.numberLines = row.integer(value) == 1;
                }),
        choice("REVIEW_SHARD", "", "i/n: review only shard i of n, 1 <= i <= n <= 1000.",
               [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                   s.shard = parseShard(value);
               }),
        text("REVIEW_BASE", "",
             "A git revision (origin/main, a commit): review only the sources that\n"
             "differ between its merge base with HEAD and the work tree.",
             [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                 s.reviewBase = value;
             }),
        choice("REVIEW_FILTER", "",
               "Which issues count in the SARIF log, the Markdown summary and the gate:\n"
               "added (on an added or changed line), diff_context (within the diff's\n"
               "hunks, 3 lines of context), file (anywhere in a changed file) or\n"
               "nofilter (all). Without REVIEW_BASE only nofilter is allowed.",
               [](Settings& s, const std::string& value, const SettingRow& /*row*/) {
                   s.reviewFilter = parseFilterMode(value, s.reviewBase);
               })
            .shownAs("nofilter, or added when REVIEW_BASE is set"),
    };
}

}  // namespace

Settings Settings::resolve(const std::string& commandLine) {
    Settings settings;
    for (const SettingRow& row : settingTable()) {
        row.fill(settings, getConfigValue(std::string(row.name), commandLine, row.defaultValue),
                 row);
    }
    return settings;
}

int SettingRow::integer(const std::string& value) const {
    return static_cast<int>(parseBoundedInteger(std::string(name), value, min, max));
}

std::string SettingRow::shown() const {
    if (!shownDefault.empty()) {
        return std::string(shownDefault);
    }
    if (defaultValue.empty()) {
        return "empty";
    }
    return kind == Kind::Text ? "\"" + defaultValue + "\"" : defaultValue;
}

const std::vector<SettingRow>& settingTable() {
    static const std::vector<SettingRow> table = makeTable();
    return table;
}

const SettingRow* findSetting(std::string_view name) {
    const std::vector<SettingRow>& table = settingTable();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const SettingRow& row) { return row.name == name; });
    return found == table.end() ? nullptr : &*found;
}

std::string settingsHelp() {
    std::string text = "Settings (name, default, meaning):\n";
    for (const SettingRow& row : settingTable()) {
        text.append("  ").append(row.name).append(" (default ").append(row.shown()).append(")\n");
        std::string_view help = row.help;
        while (!help.empty()) {
            const std::size_t end = help.find('\n');
            text.append("      ").append(help.substr(0, end)).append("\n");
            help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        }
    }
    return text;
}

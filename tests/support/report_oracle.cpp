// Today's whole-report writers, kept verbatim as the oracle the streamed outputs are compared
// with: the JSON report file, the upload body, the SARIF log and the Markdown summary.
#include "support/report_oracle.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/md5.h"
#include "report/report_view.h"
#include "report/severity.h"
#include "report/text_escape.h"
#include "support/report_feed.h"

namespace oracle {

namespace {

// Every entry of the report that is an object with an object "result", in report order.
std::vector<EntryView> viewReport(const json& report) {
    std::vector<EntryView> entries;
    if (report.is_array()) {
        for (const json& entry : report) {
            if (std::optional<EntryView> view = viewEntry(entry, feed::outcomeOf(entry))) {
                entries.push_back(std::move(*view));
            }
        }
    }
    return entries;
}

SeverityCounts countIssues(const std::vector<EntryView>& entries) {
    SeverityCounts counts;
    for (const EntryView& entry : entries) {
        for (const IssueView& issue : entry.issues) {
            // The numeric value of the severity is the index, so each Severity needs its own slot
            // in counts.
            ++counts.counts[static_cast<std::size_t>(issue.severity)];
        }
    }
    return counts;
}

}  // namespace

namespace fs = std::filesystem;

// Declared ahead because helpers above the definitions call uriEscapePath() and pathBelowFolder().
std::string uriEscapePath(std::string_view path);
std::optional<std::string> pathBelowFolder(const std::string& file, const std::string& folder);
std::string folderUri(const std::string& absoluteFolder);

namespace {

// Below this many entries one thread serialises the report faster than several would.
constexpr std::size_t kEntriesPerThread = 512;
// With 512 entries per thread, a report reaches this cap at 4096 entries, if the machine has that
// many hardware threads.
constexpr unsigned kMostThreads = 8;

// Entries [begin, end) as they stand in the pretty report: each entry's own pretty text with
// every line moved in by one level (JSON strings hold no raw line feeds, so every "\n" is a
// line break), joined by ",\n".
void serializeEntries(const json& report, std::size_t begin, std::size_t end, std::string& out) {
    for (std::size_t i = begin; i < end; ++i) {
        // Invalid UTF-8 is replaced, where the default handler would throw, and an exception that
        // leaves a worker thread ends the program. The arguments must stay equal to those of the
        // plain dump in reportFilePieces(), or small and large reports would differ in form.
        const std::string entry = report[i].dump(4, ' ', false, json::error_handler_t::replace);
        out.append(4, ' ');
        for (std::size_t from = 0; from < entry.size();) {
            // On the last line find() gives npos, so min() picks the last byte: the line is copied
            // whole and the loop ends. The loop condition rules out an empty entry, so size() - 1
            // cannot wrap.
            const std::size_t lineEnd = std::min(entry.find('\n', from), entry.size() - 1);
            out.append(entry, from, lineEnd + 1 - from);
            // The indent follows a line feed only, so nothing trails the last line. An entry
            // dumped as the three lines "{", a member at 4 spaces and "}" comes out with them at
            // 4, 8 and 4 spaces.
            if (entry[lineEnd] == '\n') {
                out.append(4, ' ');
            }
            from = lineEnd + 1;
        }
        // Compares with the size of the report, not with end: the last entry of a slice still
        // needs the comma that joins it to the next slice, and only the last entry of the report
        // goes without.
        if (i + 1 < report.size()) {
            out.append(",\n");
        }
    }
}

}  // namespace

namespace {

// The report file's text in consecutive pieces that join to one pretty dump. A large report is
// serialised in slices on several threads; the bytes are the same.
std::vector<std::string> reportFilePieces(const json& report) {
    // Anything but an array counts as 0 entries, which leads to the plain dump below.
    const std::size_t count = report.is_array() ? report.size() : 0;
    // hardware_concurrency() may return 0, hence the floor of 1. On a machine with 8 hardware
    // threads, 1023 entries give 1023 / 512 = 1 and so the plain dump, while 1024 entries give 2
    // threads. An empty array gives 0, so it is dumped as "[]" and never meets the bracket pieces.
    const unsigned threads =
        std::min<std::size_t>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                               count / kEntriesPerThread});
    if (threads < 2) {
        return {report.dump(4, ' ', false, json::error_handler_t::replace)};
    }
    // One piece for each slice and one for each bracket. The vector has its full size before a
    // thread starts, so every worker writes an element of its own, none of them moves, and no lock
    // is needed.
    std::vector<std::string> pieces(threads + 2);
    pieces.front() = "[\n";
    pieces.back() = "\n]";
    std::vector<std::thread> workers;
    // Rounded up so that the slices cover every entry: 1025 entries on 2 threads give 513, hence
    // [0, 513) and [513, 1025). The min() calls below cut the last slice short.
    const std::size_t perSlice = (count + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * perSlice);
        const std::size_t end = std::min(count, begin + perSlice);
        // The index and the bounds are captured by value because t changes while the workers run.
        // The report and the pieces are shared by reference, which holds because all workers are
        // joined before this function returns.
        workers.emplace_back([&report, &pieces, t, begin, end] {
            serializeEntries(report, begin, end, pieces[t + 1]);
        });
    }
    // The pieces may be read only after these joins, and destroying a thread that was not joined
    // would end the program.
    for (std::thread& worker : workers) {
        worker.join();
    }
    return pieces;
}

}  // namespace

std::string serializeReportFile(const json& report) {
    std::string text;
    // The pieces already hold their commas, line feeds and brackets, so joining them in order adds
    // nothing between them and no line feed at the end.
    for (const std::string& piece : reportFilePieces(report)) {
        text.append(piece);
    }
    return text;
}

std::string serializeUploadEnvelope(const json& report, const std::string& folder) {
    // Both inner pairs start with a string, so the braces make an object with two keys, not an
    // array. The report is copied into it.
    const json envelope = {{"project_path", folder}, {"report_data", report}};
    // An indent of -1 selects the compact form without line breaks, unlike the report file.
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr const char* kSchemaUri = "https://json.schemastore.org/sarif-2.1.0.json";
// Ties the relative URIs of artifactLocation() to the entry in originalUriBaseIds that sarifLog()
// writes; both must use the same name.
constexpr const char* kRootId = "SRCROOT";
// Fingerprints are compared under the same key, so a change to the identity hashed in
// ResultBuilder::result() calls for a new version at its end.
constexpr const char* kFingerprintKey = "reviewFingerprint/v1";
constexpr const char* kNoDescription = "The review gives no description of this issue.";
constexpr const char* kNoErrorText = "The file got no review; the report gives no reason.";

// The fixed texts of one SARIF rule. The level is coarser than the severity: critical and high
// share "error", medium and unknown share "warning", so only the rule id tells them apart.
struct RuleText {
    Severity severity;
    const char* id;
    const char* name;
    const char* level;
    const char* shortDescription;
    const char* fullDescription;
    const char* help;
};

// One rule per severity, in the order of kAllSeverities, so a severity's index is its ruleIndex.
constexpr RuleText kRules[] = {
    {Severity::Critical, "review/critical", "CriticalIssue", "error",
     "Critical issue found in review.",
     "The model's review of this file rates the issue critical: a defect or vulnerability that "
     "should be fixed before the code is used.",
     "Read the description and the suggested fix, check the code at the location and fix the "
     "defect. The finding comes from a language model: confirm it before acting on it."},
    {Severity::High, "review/high", "HighIssue", "error", "High-severity issue found in review.",
     "The model's review of this file rates the issue high: a serious defect, such as a likely "
     "crash, data loss or security weakness.",
     "Read the description and the suggested fix, check the code at the location and fix the "
     "defect. The finding comes from a language model: confirm it before acting on it."},
    {Severity::Medium, "review/medium", "MediumIssue", "warning",
     "Medium-severity issue found in review.",
     "The model's review of this file rates the issue medium: a defect or risk that matters in "
     "some conditions, or a notable maintainability problem.",
     "Read the description and the suggested fix and decide whether to change the code. The "
     "finding comes from a language model: confirm it before acting on it."},
    {Severity::Low, "review/low", "LowIssue", "note", "Low-severity issue found in review.",
     "The model's review of this file rates the issue low: a minor problem of style, clarity or "
     "robustness.",
     "Consider the suggested fix when the code is next changed. The finding comes from a "
     "language model: confirm it before acting on it."},
    {Severity::Unknown, "review/unknown", "UnratedIssue", "warning",
     "Issue found in review, without a known severity.",
     "The model's review of this file reports the issue without a severity, or with one other "
     "than critical, high, medium or low. It is treated as medium.",
     "Read the description and the suggested fix and decide whether to change the code. The "
     "finding comes from a language model: confirm it before acting on it."},
};

// The counterpart of RuleText for files without a review. It has no severity, because
// notification() picks the kind by the outcome of the file.
struct NotificationText {
    const char* id;
    const char* name;
    const char* level;
    const char* shortDescription;
    const char* fullDescription;
    const char* help;
};

// The position of a descriptor is part of the output: sarifLog() lists this one at 0, the one for
// files not sent at 1 and the one for held-back files at 2, and notification() writes the same
// numbers. A change of order has to be made in both.
constexpr NotificationText kFailedNotification = {
    "review/failed",
    "ReviewFailed",
    "error",
    "A file could not be reviewed: the request to the model failed.",
    "The request to the model for this file failed or its reply was not a review, so the file "
    "has no findings in this run. The message gives the reason.",
    "Check the reason (the endpoint, the key, the model, a time limit) and run the review again; "
    "a failed review is not cached, so the file is sent again."};
// The fallback of notification(). Of the outcomes that feed::outcomeOf() can give, TooLarge and
// NotRead end here.
constexpr NotificationText kNotSentNotification = {
    "review/not-sent",
    "FileNotSent",
    "warning",
    "A file was not sent for review: it is too large, empty or unreadable.",
    "The file was not sent to the model, because it is larger than the limit, empty, or could "
    "not be read, so it has no findings in this run.",
    "Split a file that is too large, or make an unreadable file readable, to have it reviewed."};
// Its descriptor joins the log only when at least one entry was held back.
constexpr NotificationText kHeldBackNotification = {
    "review/held-back",
    "FileHeldBack",
    "warning",
    "A file was not sent for review: the run's model requests had stopped.",
    "The file was not sent to the model, because the endpoint had refused a request for a reason "
    "every request shares (a key, a URL, a quota) or too many requests in a row had failed, so "
    "it has no findings in this run. The message gives the reason.",
    "Mend what the message names and run the review again; the file is sent then."};

// SARIF wraps message and description texts in an object with a "text" member. The doubled braces
// make that object; single ones would make an array of two strings.
json message(const std::string& text) {
    return {{"text", text}};
}

json ruleDescriptor(const RuleText& rule) {
    // The inner braces around the single tag make a JSON array, which is the form SARIF expects
    // for tags.
    return {
        {"id", rule.id},
        {"name", rule.name},
        {"shortDescription", message(rule.shortDescription)},
        {"fullDescription", message(rule.fullDescription)},
        {"help", message(rule.help)},
        {"defaultConfiguration", {{"level", rule.level}}},
        {"properties", {{"tags", {"code-review"}}}},
    };
}

json notificationDescriptor(const NotificationText& notification) {
    return {
        {"id", notification.id},
        {"name", notification.name},
        {"shortDescription", message(notification.shortDescription)},
        {"fullDescription", message(notification.fullDescription)},
        {"help", message(notification.help)},
        {"defaultConfiguration", {{"level", notification.level}}},
    };
}

// Where the file is, relative to the root when it lies below the folder.
json artifactLocation(const std::string& file, const std::string& folder) {
    // A file below the folder gets a relative URI and the root's id, so the log can be read where
    // the tree lies elsewhere. Any other file gets a full file URI without a base.
    if (const std::optional<std::string> below = pathBelowFolder(file, folder)) {
        return {{"uri", uriEscapePath(*below)}, {"uriBaseId", kRootId}};
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(file, error).lexically_normal();
    return {{"uri", "file://" + uriEscapePath(absolute.generic_string())}};
}

std::string messageText(const IssueView& issue) {
    // A SARIF result needs a message, so an empty description is replaced by a fixed sentence. The
    // suggested fix, when there is one, follows as a paragraph of its own.
    std::string text = issue.description.empty() ? kNoDescription : issue.description;
    if (!issue.suggestedFix.empty()) {
        text += "\n\nSuggested fix: " + issue.suggestedFix;
    }
    return text;
}

// Makes the SARIF results of one run. It keeps state between calls, so one builder must serve the
// whole report and the issues must come in report order, or the numbers that end the fingerprints
// change. The folder is held by reference and must outlive the builder.
class ResultBuilder {
  public:
    explicit ResultBuilder(const std::string& folder) : folder(folder) {}

    json result(const EntryView& entry, const IssueView& issue) {
        // Serves both as the index into kRules and as the ruleIndex of the log, which holds
        // because sarifLog() lists the rules in the order of kRules.
        const auto ruleIndex = static_cast<std::size_t>(issue.severity);
        const RuleText& rule = kRules[ruleIndex];
        // A file outside the folder is identified by its path as given. For one below it the
        // folder drops out, so the fingerprint does not depend on where the tree lies.
        const std::string relative = pathBelowFolder(entry.file, folder).value_or(entry.file);

        json physicalLocation = {{"artifactLocation", artifactLocation(entry.file, folder)}};
        // The region only for a line within the file (as reviewed: the tests do not change it).
        std::ifstream in(entry.file, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        // A last line without a line feed counts as well: "a\nb" has one line feed and an open
        // end, "a\nb\n" has two line feeds, and both give 2. An empty file gives 0, so it gets no
        // region.
        const auto lines = static_cast<long>(std::count(content.begin(), content.end(), '\n') +
                                             (!content.empty() && content.back() != '\n'));
        // The iterators read the stream buffer directly and leave the stream's state alone, so a
        // false stream means that the open failed. The line cannot be checked then and is kept as
        // reported.
        if (issue.line && (!in || *issue.line <= lines)) {
            physicalLocation["region"] = {{"startLine", *issue.line}};
        }
        std::string identity = relative;
        // The zero bytes keep the parts apart; without them "ab" and "c" would hash like "a" and
        // "bc". The line number is not part of the identity, so a finding that only moves within
        // its file keeps its digest.
        identity.append(1, '\0').append(rule.id).append(1, '\0').append(issue.description);
        const std::string digest = md5Hex(identity);
        // A new digest starts at 0 in the map, so its first result gets 1. Two issues with the
        // same file, rule and description end in ":1" and ":2", which keeps their fingerprints
        // distinct.
        const std::size_t occurrence = ++occurrences[digest];

        json result = json::object();
        result["ruleId"] = rule.id;
        result["ruleIndex"] = ruleIndex;
        result["level"] = rule.level;
        result["message"]["text"] = messageText(issue);
        result["locations"] = json::array();
        result["locations"].push_back(json::object());
        result["locations"][0]["physicalLocation"] = std::move(physicalLocation);
        result["partialFingerprints"][kFingerprintKey] = digest + ":" + std::to_string(occurrence);
        return result;
    }

  private:
    const std::string& folder;
    // How many results have been made so far for each digest.
    std::map<std::string, std::size_t> occurrences;
};

json notification(const EntryView& entry, const std::string& folder) {
    // These are positions in the driver's notification list: Failed gives 0, HeldBack gives 2 and
    // every other outcome, such as TooLarge, gives 1.
    const int index = entry.outcome == FileOutcome::Failed     ? 0
                      : entry.outcome == FileOutcome::HeldBack ? 2
                                                               : 1;
    const NotificationText& kind = index == 0   ? kFailedNotification
                                   : index == 2 ? kHeldBackNotification
                                                : kNotSentNotification;
    // The location goes through json::array() by name, so that the single object stays wrapped in
    // an array; nested braces alone could be taken for an object. An empty error is replaced by a
    // fixed text, as the message must say something.
    return {
        {"level", kind.level},
        {"message", message(entry.error.empty() ? kNoErrorText : entry.error)},
        {"descriptor", {{"id", kind.id}, {"index", index}}},
        {"locations",
         json::array({{{"physicalLocation",
                        {{"artifactLocation", artifactLocation(entry.file, folder)}}}}})},
    };
}

}  // namespace

// Escapes byte by byte, so a character of several UTF-8 bytes becomes several escapes: a space
// gives "%20" and "é" gives "%C3%A9". The slash stays, because the input is a whole path and not a
// single segment.
std::string uriEscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(path.size());
    for (const char c : path) {
        // A plain char may be signed; a byte such as 0xC3 would then be negative and index kHex
        // out of range. As unsigned it splits into 12 and 3, which gives "C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) {
            escaped.push_back(c);
        } else {
            escaped.push_back('%');
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0x0F]);
        }
    }
    return escaped;
}

// Gives the path of the file below the folder without a leading slash, or nothing when the file
// lies outside it or is the folder itself. Exact text is tried first, path elements second.
std::optional<std::string> pathBelowFolder(const std::string& file, const std::string& folder) {
    std::string below;
    // The walk joins the folder as given with the path below it, so the prefix is exact; a
    // folder without a trailing "/" must be followed by one ("src" is no folder of "srcx/a.c").
    const bool prefixed = file.starts_with(folder) && file.size() > folder.size() &&
                          (folder.empty() || folder.back() == '/' || file[folder.size()] == '/');
    if (prefixed) {
        below = file.substr(folder.size());
    } else {
        // Reached when the texts differ, though the paths may still match: folder "src//lib" and
        // file "src/lib/a.c" give "a.c". An empty result means that no relative path exists, "."
        // that both are the same, and a leading ".." that the file lies outside. The empty test
        // comes first because *begin() needs an element.
        const fs::path relative = fs::path(file).lexically_relative(folder);
        if (relative.empty() || relative == "." || *relative.begin() == "..") {
            return std::nullopt;
        }
        below = relative.generic_string();
    }
    // Folder "src" leaves "/a.c" of "src/a.c", which becomes "a.c" here; a URI with a leading
    // slash would not resolve below the root. If only slashes are left, the path names the folder
    // itself.
    const std::size_t start = below.find_first_not_of('/');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return below.substr(start);
}

std::string folderUri(const std::string& absoluteFolder) {
    std::error_code error;
    fs::path absolute = fs::absolute(absoluteFolder, error);
    // When the path cannot be made absolute, it is used as it was given.
    if (error) {
        absolute = absoluteFolder;
    }
    std::string path = absolute.lexically_normal().generic_string();
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return "file://" + uriEscapePath(path);
}

std::string sarifLog(const json& report, const std::string& folder,
                     const std::string& absoluteFolder, const RunSummary& summary,
                     const std::string& toolVersion) {
    // All rules are listed, used or not, since a ruleIndex counts positions in this array.
    json rules = json::array();
    for (const RuleText& rule : kRules) {
        rules.push_back(ruleDescriptor(rule));
    }

    json results = json::array();
    json notifications = json::array();
    // One builder for all entries, so equal findings are numbered across the whole report.
    ResultBuilder builder(folder);
    bool anyHeldBack = false;
    for (const EntryView& entry : viewReport(report)) {
        // An entry without a review becomes a notification, so it is still named in the log though
        // it adds no results.
        if (holdsReview(entry.outcome)) {
            for (const IssueView& issue : entry.issues) {
                results.push_back(builder.result(entry, issue));
            }
        } else {
            notifications.push_back(notification(entry, folder));
            anyHeldBack = anyHeldBack || entry.outcome == FileOutcome::HeldBack;
        }
    }

    // The run counts as successful when nothing was found or at least one file has a review. With
    // 3 files found, 1 from the cache and 2 failed it is true; with all 3 failed it is false.
    json invocation = {
        {"executionSuccessful", summary.found == 0 || summary.fromModel + summary.fromCache > 0}};
    if (!notifications.empty()) {
        invocation["toolExecutionNotifications"] = std::move(notifications);
    }

    json driver = {
        {"name", "reviewer"},
        {"version", toolVersion},
        {"semanticVersion", toolVersion},
        {"rules", std::move(rules)},
        {"notifications",
         {notificationDescriptor(kFailedNotification),
          notificationDescriptor(kNotSentNotification)}},
    };
    // Appended after the two fixed descriptors, so it lands at index 2, the number notification()
    // has written for held-back files.
    if (anyHeldBack) {
        driver["notifications"].push_back(notificationDescriptor(kHeldBackNotification));
    }
    // Assembled by moving, not from initialiser lists, which would copy the results.
    json run = json::object();
    // operator[] creates the missing objects on the way. Their keys are kept sorted by
    // nlohmann::json, so the order of these assignments does not show in the text.
    run["tool"]["driver"] = std::move(driver);
    run["originalUriBaseIds"][kRootId]["uri"] = folderUri(absoluteFolder);
    run["invocations"] = json::array();
    run["invocations"].push_back(std::move(invocation));
    run["results"] = std::move(results);
    json log = json::object();
    log["$schema"] = kSchemaUri;
    log["version"] = "2.1.0";
    log["runs"] = json::array();
    log["runs"].push_back(std::move(run));
    return log.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

std::string capitalised(std::string_view name) {
    std::string text(name);
    // Only an ASCII small letter is changed, so the result does not depend on the locale, and an
    // empty name stays empty.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

std::string seconds(std::int64_t milliseconds) {
    char text[32];
    // Rounds to tenths, so 1260 gives "1.3 s". Even the longest 64-bit value takes 21 characters
    // here, which fits the buffer.
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::string location(const EntryView& entry, const IssueView& issue) {
    std::string text = markdownText(entry.file);
    if (issue.line) {
        text += ':';  // appended apart: GCC 12 misreads ":" + to_string() as overlapping copies
        text += std::to_string(*issue.line);
    }
    return text;
}

std::string issueCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " issue" : " issues");
}

void writeCounts(std::ostream& out, const std::string& folder, const RunSummary& summary) {
    out << "## Code review\n\n";
    out << "Folder: " << markdownText(folder) << " (" << seconds(summary.elapsedMilliseconds)
        << ")\n\n";
    out << "| Files | Count |\n|:--|--:|\n";
    out << "| Found | " << summary.found << " |\n";
    out << "| Reviewed by the model | " << summary.fromModel << " |\n";
    out << "| From the cache | " << summary.fromCache << " |\n";
    out << "| Failed | " << summary.failed << " |\n";
    out << "| Not sent (too large, empty or unreadable) | " << summary.notSent << " |\n";
    if (summary.heldBack > 0) {
        out << "| Not sent (held back: the model requests had stopped) | " << summary.heldBack
            << " |\n";
    }
    // The blank line ends the table; text placed right after the last row would be read as a
    // further row.
    out << "\n";
    // Without usage figures the line is left out, as zeros would look like a measured count.
    if (summary.sawUsage) {
        out << "Tokens: " << summary.totalTokens << " (prompt " << summary.promptTokens
            << ", completion " << summary.completionTokens << ")\n\n";
    }
}

void writeSeverityCounts(std::ostream& out, const SeverityCounts& counts) {
    out << "### Issues by severity\n\n";
    out << "| Severity | Issues |\n|:--|--:|\n";
    // Severities without issues get their row too, so the table has the same rows in every
    // summary.
    for (Severity severity : kAllSeverities) {
        out << "| " << capitalised(severityName(severity));
        if (severity == Severity::Unknown) {
            out << " (counted as medium)";
        }
        out << " | " << counts[severity] << " |\n";
    }
    out << "\n";
}

// The text of the summary, kept within a size: the lists (rows, sections) stop at the first
// piece that would not leave room for the notes saying how much was left out.
class BoundedText {
  public:
    // The limit counts bytes and is not a hard cap: it governs tryAppend() alone.
    explicit BoundedText(std::size_t limit) : limit(limit) {}

    // Gives direct access past the limit, for the head, headings, table frames and closing blank
    // lines. What is added this way uses up the room kept for the notes, so it has to stay short
    // once lists are being written.
    std::string& text() { return whole; }
    // Appends `piece` unless that would go past the limit; false then.
    bool tryAppend(const std::string& piece) {
        // With a limit of 10000 and 9000 bytes written, a piece of 488 bytes still fits and one of
        // 489 does not. The test adds up and never subtracts from the limit, so a limit below 512
        // refuses every piece and does not wrap around.
        constexpr std::size_t kRoomForNotes = 512;  // three notes of at most 130 bytes
        if (whole.size() + piece.size() + kRoomForNotes > limit) {
            return false;
        }
        whole += piece;
        return true;
    }
    void noteLeftOut(std::size_t count, const char* what) {
        // Writes nothing when all pieces fitted, so callers can pass the count on unchecked.
        if (count > 0) {
            whole += std::string("More ") + what +
                     " not shown, to keep this summary within its size: " + std::to_string(count) +
                     " (the JSON report has them all).\n\n";
        }
    }

  private:
    std::size_t limit;
    std::string whole;
};

// Appends the pieces in order while they fit; returns how many did not.
std::size_t appendWhileRoom(BoundedText& out, const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Stops at the first piece that does not fit, even if a later one is shorter, so what is
        // shown is an unbroken start of the list. If the third of 5 pieces fails, i is 2 and the
        // result is 3.
        if (!out.tryAppend(pieces[i])) {
            return pieces.size() - i;
        }
    }
    return 0;
}

void writeSevereIssues(BoundedText& out, const std::vector<EntryView>& entries) {
    out.text() += "### Critical and high issues\n\n";
    std::vector<std::string> rows;
    // Going through the severities outside puts all critical rows before the high ones, each group
    // in report order. When room runs out, the high ones are therefore dropped first.
    for (Severity severity : {Severity::Critical, Severity::High}) {
        for (const EntryView& entry : entries) {
            for (const IssueView& issue : entry.issues) {
                if (issue.severity == severity) {
                    rows.push_back("| " + std::string(severityName(severity)) + " | " +
                                   location(entry, issue) + " | " +
                                   markdownTextWithCode(issue.description) + " | " +
                                   markdownTextWithCode(issue.suggestedFix) + " |\n");
                }
            }
        }
    }
    // The rows are collected before the table head is written, so an empty list gives a plain
    // sentence and no table without rows.
    if (rows.empty()) {
        out.text() += "None.\n\n";
        return;
    }
    out.text() += "| Severity | Location | Description | Suggested fix |\n|:--|:--|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows);
    // Ends the table before the note, which would otherwise become a row of it.
    out.text() += "\n";
    out.noteLeftOut(leftOut, "critical and high issues");
}

void writeUnreviewed(BoundedText& out, const std::vector<EntryView>& entries) {
    std::vector<std::string> rows;
    for (const EntryView& entry : entries) {
        if (!holdsReview(entry.outcome)) {
            std::error_code sizeError;
            // The size comes from the disk at this moment, not from the report. The error code
            // keeps a missing file from throwing; its size cell is left empty.
            const std::uintmax_t bytes = fs::file_size(entry.file, sizeError);
            const std::string size =
                sizeError ? "" : std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
            // Only Failed is named as such; a held-back file shows as "not sent", with the reason
            // column telling the difference.
            rows.push_back("| " + markdownText(entry.file) + " | " + size + " | " +
                           (entry.outcome == FileOutcome::Failed ? "failed" : "not sent") + " | " +
                           markdownText(entry.error) + " |\n");
        }
    }
    // Unlike the list of severe issues, this section disappears altogether when it has nothing to
    // show.
    if (rows.empty()) {
        return;
    }
    out.text() += "### Files without a review\n\n";
    out.text() += "| File | Size | Outcome | Reason |\n|:--|--:|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows);
    out.text() += "\n";
    out.noteLeftOut(leftOut, "files without a review");
}

// Returns the block as one string, so tryAppend() takes or refuses it whole and no details element
// is left open.
std::string reviewSection(const EntryView& entry) {
    // The blank lines end the HTML block, so the Markdown inside it is rendered.
    std::string section = "<details>\n<summary>" + markdownText(entry.file) + ": " +
                          issueCount(entry.issues.size()) + "</summary>\n\n";
    if (!entry.summary.empty()) {
        section += "**Summary:** " + markdownTextWithCode(entry.summary) + "\n\n";
    }
    if (!entry.issues.empty()) {
        section += "| Severity | Line | Description | Suggested fix |\n|:--|--:|:--|:--|\n";
        for (const IssueView& issue : entry.issues) {
            section += "| " + std::string(severityName(issue.severity)) + " | " +
                       (issue.line ? std::to_string(*issue.line) : "") + " | " +
                       markdownTextWithCode(issue.description) + " | " +
                       markdownTextWithCode(issue.suggestedFix) + " |\n";
        }
        // The blank line closes the table, so the closing tag after it is not read as a row.
        section += "\n";
    }
    return section + "</details>\n\n";
}

void writeReviews(BoundedText& out, const std::vector<EntryView>& entries) {
    std::vector<std::string> sections;
    for (const EntryView& entry : entries) {
        if (holdsReview(entry.outcome)) {
            sections.push_back(reviewSection(entry));
        }
    }
    if (sections.empty()) {
        return;
    }
    out.text() += "### Reviews\n\n";
    // The sections are appended while the argument is worked out, so the note comes after them.
    // Each section ends with a blank line, so none is needed in between.
    out.noteLeftOut(appendWhileRoom(out, sections), "reviewed files");
}

}  // namespace

std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary, std::size_t maxBytes) {
    const std::vector<EntryView> entries = viewReport(report);
    std::ostringstream head;
    writeCounts(head, folder, summary);
    writeSeverityCounts(head, countIssues(entries));
    BoundedText out(maxBytes);
    // The counts go in without a check against the limit, so they appear even when no row or
    // section fits.
    out.text() = std::move(head).str();
    // The order decides who gets the room: severe issues first, then files without a review, and
    // the review sections take what is left.
    writeSevereIssues(out, entries);
    writeUnreviewed(out, entries);
    writeReviews(out, entries);
    std::string text = std::move(out.text());
    // One line feed at the end, however the last section closed.
    while (text.ends_with("\n\n")) {
        text.pop_back();
    }
    return text;
}

}  // namespace oracle

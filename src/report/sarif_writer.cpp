/*
 * Writes the run's findings as a SARIF 2.1.0 log. prepareView() renders each entry to indented
 * JSON, and addPrepared() appends that text to one temporary file for results and one for
 * notifications, so memory does not grow with the number of issues. At the end emit() dumps a
 * skeleton of the log with a marker string in each streamed array and copies the temporary files
 * in where the markers stand. finish() sends the log to the output file, text() to a string. An
 * error while streaming is kept in `failure` and surfaces in whichever of the two is called.
 */
#include "report/sarif_writer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "report/issue_fingerprint.h"
#include "report/json_text.h"
#include "report/output_file.h"
#include "report/report_view.h"
#include "report/severity.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchemaUri = "https://json.schemastore.org/sarif-2.1.0.json";
// Used both as the "uriBaseId" of file locations and as the key under "originalUriBaseIds"; the
// two must match for a relative URI to resolve.
constexpr const char* kRootId = "SRCROOT";
constexpr const char* kNoDescription = "The review gives no description of this issue.";
constexpr const char* kNoErrorText = "The file got no review; the report gives no reason.";

// The fixed texts of one rule. `level` goes both into the rule's default configuration and into
// each result, so the two agree.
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

// The fixed texts of one kind of notification, for files that got no review. Unlike a rule it is
// not tied to a severity.
struct NotificationText {
    const char* id;
    const char* name;
    const char* level;
    const char* shortDescription;
    const char* fullDescription;
    const char* help;
};

// Descriptor 0 of the log: notification() writes that number, so skeletonText() must list this one
// first.
constexpr NotificationText kFailedNotification = {
    "review/failed",
    "ReviewFailed",
    "error",
    "A file could not be reviewed: the request to the model failed.",
    "The request to the model for this file failed or its reply was not a review, so the file "
    "has no findings in this run. The message gives the reason.",
    "Check the reason (the endpoint, the key, the model, a time limit) and run the review again; "
    "a failed review is not cached, so the file is sent again."};
// Descriptor 1, used for each outcome without a review other than Failed and HeldBack.
constexpr NotificationText kNotSentNotification = {
    "review/not-sent",
    "FileNotSent",
    "warning",
    "A file was not sent for review: it is too large, empty or unreadable.",
    "The file was not sent to the model, because it is larger than the limit, empty, or could "
    "not be read, so it has no findings in this run.",
    "Split a file that is too large, or make an unreadable file readable, to have it reviewed."};

// Only in a log that has such a file, so that every other log keeps its two descriptors.
constexpr NotificationText kHeldBackNotification = {
    "review/held-back",
    "FileHeldBack",
    "warning",
    "A file was not sent for review: the run's model requests had stopped.",
    "The file was not sent to the model, because the endpoint had refused a request for a reason "
    "every request shares (a key, a URL, a quota) or too many requests in a row had failed, so "
    "it has no findings in this run. The message gives the reason.",
    "Mend what the message names and run the review again; the file is sent then."};

// A list holding one pair becomes a JSON object, here {"text": ...}, the shape SARIF wants for a
// message.
json message(const std::string& text) {
    return {{"text", text}};
}

json ruleDescriptor(const RuleText& rule) {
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
    // Below the folder the URI is relative and carries the root's id, so the log stays usable when
    // the tree is moved.
    if (const std::optional<std::string> below = pathBelowFolder(file, folder)) {
        return {{"uri", uriEscapePath(*below)}, {"uriBaseId", kRootId}};
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(file, error).lexically_normal();
    return {{"uri", "file://" + uriEscapePath(absolute.generic_string())}};
}

// Always gives some text: a fixed sentence stands in for an empty description, and the suggested
// fix follows after a blank line only when there is one.
std::string messageText(const IssueView& issue) {
    std::string text = issue.description.empty() ? kNoDescription : issue.description;
    if (!issue.suggestedFix.empty()) {
        text += "\n\nSuggested fix: " + issue.suggestedFix;
    }
    return text;
}

// Builds the results of one file's review. A run lists each file once, so a fingerprint can
// only repeat within one review: occurrences are counted per file.
class ResultBuilder {
  public:
    // A file that is not below the folder is fingerprinted by its path as the report holds it.
    ResultBuilder(const EntryView& entry, const std::string& folder)
        : fingerprints(pathBelowFolder(entry.file, folder).value_or(entry.file)),
          location(artifactLocation(entry.file, folder)) {}

    // `lines`: the reviewed content's line count; the largest std::size_t when it is not known.
    json result(const IssueView& issue, std::size_t lines) {
        // The enum's value is used as the index into kRules. A new severity therefore needs a row
        // at its own position, or results would name the wrong rule or read past the table.
        const auto ruleIndex = static_cast<std::size_t>(issue.severity);
        const RuleText& rule = kRules[ruleIndex];

        json physicalLocation = {{"artifactLocation", location}};
        if (issue.line && static_cast<std::size_t>(*issue.line) <= lines) {
            physicalLocation["region"] = {{"startLine", *issue.line}};
        }
        json result = json::object();
        result["ruleId"] = rule.id;
        result["ruleIndex"] = ruleIndex;
        result["level"] = rule.level;
        result["message"]["text"] = messageText(issue);
        result["locations"] = json::array();
        result["locations"].push_back(json::object());
        result["locations"][0]["physicalLocation"] = std::move(physicalLocation);
        // Call this once per result and in the order of the issues: repeats of a fingerprint are
        // told apart by counting, so an extra or reordered call would change the values.
        result["partialFingerprints"][kIssueFingerprintKey] =
            fingerprints.next(issue.severity, issue.description);
        return result;
    }

  private:
    IssueFingerprints fingerprints;  // of the file's path below the folder, which identifies it
    const json location;             // the file's artifactLocation, the same in all its results
};

// Builds the note for a file without a review. `index` is the position of the descriptor in the
// array skeletonText() builds: 0 failed, 1 not sent, 2 held back. Position 2 exists only when
// `anyHeldBack` is set, which addPrepared() does for such an entry.
json notification(const EntryView& entry, const std::string& folder) {
    const int index = entry.outcome == FileOutcome::Failed     ? 0
                      : entry.outcome == FileOutcome::HeldBack ? 2
                                                               : 1;
    const NotificationText& kind = index == 0   ? kFailedNotification
                                   : index == 2 ? kHeldBackNotification
                                                : kNotSentNotification;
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

// Percent-encodes a path byte by byte, keeping "/" and the characters URIs leave unreserved. In
// UTF-8, "a b/é.c" becomes "a%20b/%C3%A9.c".
std::string uriEscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(path.size());
    for (const char c : path) {
        // Where char is signed, a byte from 0x80 up would be negative and the shift below would
        // give an index before the table.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) {
            escaped.push_back(c);
        } else {
            escaped.push_back('%');
            // High half first: 0xC3 gives kHex[12] and kHex[3], so "%C3".
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0x0F]);
        }
    }
    return escaped;
}

// Compares the paths as text only and does not touch the disk, so symbolic links are not resolved.
// With the folder "src", "src/a/b.c" gives "a/b.c", while "lib/x.c" and "src" itself give nothing.
std::optional<std::string> pathBelowFolder(const std::string& file, const std::string& folder) {
    std::string below;
    // The walk joins the folder as given with the path below it, so the prefix is exact; a
    // folder without a trailing "/" must be followed by one ("src" is no folder of "srcx/a.c").
    const bool prefixed = file.starts_with(folder) && file.size() > folder.size() &&
                          (folder.empty() || folder.back() == '/' || file[folder.size()] == '/');
    if (prefixed) {
        below = file.substr(folder.size());
    } else {
        // Reached when the spelling differs: "a/b/c.c" does not start with "a//b", but compared
        // part by part it gives "c.c". A result that is empty, "." or begins with ".." is not
        // below the folder.
        const fs::path relative = fs::path(file).lexically_relative(folder);
        if (relative.empty() || relative == "." || *relative.begin() == "..") {
            return std::nullopt;
        }
        below = relative.generic_string();
    }
    // A folder given without its trailing slash leaves one in front: "/a/b.c" becomes "a/b.c". If
    // only slashes remain, there is no path to name.
    const std::size_t start = below.find_first_not_of('/');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return below.substr(start);
}

std::string folderUri(const std::string& absoluteFolder) {
    std::error_code error;
    fs::path absolute = fs::absolute(absoluteFolder, error);
    if (error) {
        // If the path cannot be made absolute, it is used as it was given.
        absolute = absoluteFolder;
    }
    std::string path = absolute.lexically_normal().generic_string();
    // The slash at the end matters: a relative URI replaces whatever follows the last slash of its
    // base, so without it the folder's own name would be lost.
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return "file://" + uriEscapePath(path);
}

namespace {

// Stand-ins for the streamed arrays in the log's skeleton, where the dump is cut: no other
// string of the skeleton holds an "@" (the folder's URI escapes it).
constexpr const char* kResultsMark = "@results@";
constexpr const char* kNotificationsMark = "@notifications@";

// One entry's results or notification, as they stand in the log, joined by ",\n".
struct SarifEntry final : PreparedEntry {
    // At most one of the two texts is filled: results for a review, a notification for any other
    // outcome. Both stay empty for a review without counted issues or an entry that could not be
    // viewed.
    std::string results;
    std::string notification;
    bool heldBack = false;  // the notification is of a file held back
};

// The line of `mark` in `text`: where it starts (at its indentation) and ends (after it).
std::pair<std::size_t, std::size_t> markedLine(const std::string& text, const char* mark) {
    // The mark must be present in `text`. It is the only element of its array, so in the indented
    // dump it has a line to itself without a comma. The end returned is the index of the line
    // feed, which stays part of the skeleton.
    const std::size_t at = text.find(std::string("\"") + mark);
    const std::size_t lineStart = text.rfind('\n', at) + 1;
    const std::size_t lineEnd = text.find('\n', at);
    return {lineStart, lineEnd};
}

}  // namespace

SarifSink::SarifSink(std::string path, std::string folder, std::string absoluteFolder,
                     std::string toolVersion, IssueFilter filter)
    : ViewingSink(std::move(filter)),
      path(std::move(path)),
      folder(std::move(folder)),
      absoluteFolder(std::move(absoluteFolder)),
      toolVersion(std::move(toolVersion)) {
    // The indentation of each streamed array's elements, read off the skeleton itself.
    const std::string skeleton = skeletonText(true, true, true);
    // The skeleton was asked for with both marks, so both lines are found. The indentation is the
    // offset of the first character that is not a space: 8 for results and 12 for notifications
    // with the dump's indent of 2. Reading it here keeps it right if the nesting changes.
    const auto [resultsStart, resultsEnd] = markedLine(skeleton, kResultsMark);
    resultIndent = skeleton.find_first_not_of(' ', resultsStart) - resultsStart;
    const auto [notesStart, notesEnd] = markedLine(skeleton, kNotificationsMark);
    notificationIndent = skeleton.find_first_not_of(' ', notesStart) - notesStart;
}

SarifSink::~SarifSink() = default;

// Only reads the sink: the folder and the indentations the constructor found. All counting and
// writing is left to addPrepared().
std::unique_ptr<PreparedEntry> SarifSink::prepareView(const ReviewedFile& file,
                                                      const std::optional<EntryView>& entry) const {
    auto prepared = std::make_unique<SarifEntry>();
    if (!entry) {
        return prepared;
    }
    if (holdsReview(entry->outcome)) {
        ResultBuilder builder(*entry, folder);
        // Without the content (a whole report handed over afterwards) every line is kept.
        const std::size_t lines = file.content.empty() ? std::numeric_limits<std::size_t>::max()
                                                       : lineCountOf(file.content);
        for (const IssueView& issue : entry->issues) {
            if (!prepared->results.empty()) {
                // Separates results within one file; addPrepared() puts the same separator between
                // files.
                prepared->results += ",\n";
            }
            appendIndented(prepared->results, dumpReplacing(builder.result(issue, lines), 2),
                           resultIndent);
        }
    } else {
        appendIndented(prepared->notification, dumpReplacing(notification(*entry, folder), 2),
                       notificationIndent);
        prepared->heldBack = entry->outcome == FileOutcome::HeldBack;
    }
    return prepared;
}

// The order of calls is the order in the log. After a failure, further entries are ignored.
void SarifSink::addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) {
    const auto& entry = static_cast<const SarifEntry&>(prepared);
    if (failure) {
        return;
    }
    try {
        // Both temporary files are created with the first entry, even if it has nothing to write.
        // A run without entries creates none, and emit() then gets null pointers along with counts
        // of 0.
        if (!results) {
            results.emplace();
            notifications.emplace();
        }
        if (!entry.results.empty()) {
            if (resultCount > 0) {
                results->write(",\n");
            }
            results->write(entry.results);
            // Counts files that had results, not single results. It serves only to place
            // separators and to tell whether the array is empty.
            ++resultCount;
        }
        if (!entry.notification.empty()) {
            if (notificationCount > 0) {
                notifications->write(",\n");
            }
            notifications->write(entry.notification);
            ++notificationCount;
            // Once set it stays set, and skeletonText() then adds the third descriptor.
            anyHeldBack = anyHeldBack || entry.heldBack;
        }
    } catch (const std::system_error& error) {
        // The error is kept rather than thrown, so the run goes on; finish() or text() brings it
        // up. The partial temporary files are dropped at once.
        failure = error.code();
        results.reset();
        notifications.reset();
    }
}

// Dumps the whole log except the streamed elements. An array that will have elements gets its mark
// as the only one; otherwise "results" is an empty array and the notifications member is left out.
std::string SarifSink::skeletonText(bool executionSuccessful, bool withNotifications,
                                    bool withResults) const {
    json rules = json::array();
    for (const RuleText& rule : kRules) {
        rules.push_back(ruleDescriptor(rule));
    }

    json invocation = {{"executionSuccessful", executionSuccessful}};
    if (withNotifications) {
        invocation["toolExecutionNotifications"] = json::array({kNotificationsMark});
    }

    json notificationDescriptors = json::array({notificationDescriptor(kFailedNotification),
                                                notificationDescriptor(kNotSentNotification)});
    // Appended last, so that positions 0 and 1 stay the same with or without it and this one is 2.
    if (anyHeldBack) {
        notificationDescriptors.push_back(notificationDescriptor(kHeldBackNotification));
    }
    json driver = {
        {"name", "reviewer"},
        {"version", toolVersion},
        {"semanticVersion", toolVersion},
        {"rules", std::move(rules)},
        {"notifications", std::move(notificationDescriptors)},
    };
    json run = json::object();
    run["tool"]["driver"] = std::move(driver);
    run["originalUriBaseIds"][kRootId]["uri"] = folderUri(absoluteFolder);
    run["invocations"] = json::array();
    run["invocations"].push_back(std::move(invocation));
    run["results"] = withResults ? json::array({kResultsMark}) : json::array();
    json log = json::object();
    log["$schema"] = kSchemaUri;
    log["version"] = "2.1.0";
    log["runs"] = json::array();
    log["runs"].push_back(std::move(run));
    // The replace handler keeps invalid UTF-8 in the version from throwing here.
    return log.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void SarifSink::emit(const RunSummary& summary, const std::function<void(std::string_view)>& out) {
    // The run counts as successful when no file was found or at least one review came from the
    // model or the cache. With 5 files found and none reviewed it is false; one cached review
    // makes it true.
    const std::string skeleton =
        skeletonText(summary.found == 0 || summary.fromModel + summary.fromCache > 0,
                     notificationCount > 0, resultCount > 0);
    // The skeleton with each marked line replaced by the streamed elements.
    std::size_t from = 0;
    // Writes the skeleton from `from` up to the mark's line, then the temporary file in its place,
    // and moves `from` past the mark. A count of 0 means the skeleton has no such mark, so nothing
    // may be searched for and `spill` may be null.
    const auto splice = [&](const char* mark, std::size_t count, SpillFile* spill) {
        if (count == 0) {
            return;
        }
        const auto [start, end] = markedLine(skeleton, mark);
        out(std::string_view(skeleton).substr(from, start - from));
        // A fixed block of 64 KiB keeps memory use independent of the size of the temporary file.
        std::vector<char> buffer(std::size_t{1} << 16);
        for (std::size_t offset = 0; offset < spill->size();) {
            const std::size_t read = spill->readAt(offset, buffer.data(), buffer.size());
            // Reading nothing before the end would repeat this loop forever, so it is raised as an
            // input/output error.
            if (read == 0) {
                throw std::system_error(EIO, std::generic_category(), "temporary file");
            }
            out(std::string_view(buffer.data(), read));
            offset += read;
        }
        from = end;
    };
    // The splices must follow the order of the marks in the text, because `from` only moves
    // forward. The JSON library sorts an object's members by name, so "invocations", which holds
    // the notifications, comes before "results".
    splice(kNotificationsMark, notificationCount, notifications ? &*notifications : nullptr);
    splice(kResultsMark, resultCount, results ? &*results : nullptr);
    // The rest after the last splice, or the whole skeleton when nothing was streamed.
    out(std::string_view(skeleton).substr(from));
}

void SarifSink::finish(const RunSummary& summary) {
    try {
        // An earlier streaming error is thrown before the output file is opened, and so ends in
        // the same handler as a failed write.
        if (failure) {
            throw std::system_error(failure, path);
        }
        OutputFile file(path);
        emit(summary, [&file](std::string_view bytes) { file.write(bytes); });
        // Reached only if emit() wrote everything; an exception skips it.
        file.commit();
    } catch (const std::system_error& error) {
        status = reportWriteFailure("SARIF log", path, error);
    }
    // The temporary files go whether or not the log was written. The counts stay, so no log can be
    // built after this.
    results.reset();
    notifications.reset();
}

// Gives the same log as a string and throws on an error instead of setting the status. Call it
// before finish(), which drops the temporary files it reads.
std::string SarifSink::text(const RunSummary& summary) {
    if (failure) {
        throw std::system_error(failure, "temporary file");
    }
    std::string log;
    emit(summary, [&log](std::string_view bytes) { log.append(bytes); });
    return log;
}

std::size_t lineCountOf(std::string_view content) {
    const auto feeds = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    // A last line without a line feed counts too: "a\nb" and "a\nb\n" both have 2 lines, and empty
    // content has 0.
    return feeds + (!content.empty() && content.back() != '\n' ? 1 : 0);
}

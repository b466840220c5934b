/*
 * Turns each reviewed file into indented JSON objects and strings them into one array.
 * prepareView() is const and does the rendering without touching the sink's state; addPrepared()
 * appends the rendered text to a temporary in the order it is called, and finish(), which has to
 * come last, puts the brackets around it and copies it to the output file. The separators are
 * split between the two: prepareView() sets them between objects of one file, addPrepared()
 * between files. A failed write to the temporary is kept in `failure` and is reported only by
 * finish().
 */
#include "report/code_quality.h"

#include <limits>
#include <utility>

#include "base/md5.h"
#include "report/issue_fingerprint.h"
#include "report/json_text.h"
#include "report/output_file.h"
#include "report/report_view.h"
#include "report/sarif_writer.h"
#include "report/text_escape.h"

namespace {

constexpr const char* kWhat = "Code Quality report";
constexpr const char* kNoDescription = "The review gives no description of this issue.";
constexpr std::size_t kIndent = 2;  // of each object in the array

// One entry's objects as they stand in the array, joined by ",\n".
struct CodeQualityEntry final : PreparedEntry {
    // Empty when the file gives no objects; addPrepared() skips such an entry.
    std::string objects;
};

}  // namespace

std::string_view codeQualitySeverity(Severity severity) {
    switch (severity) {
        case Severity::Critical:
            return "critical";
        case Severity::High:
            return "major";
        case Severity::Low:
            return "info";
        case Severity::Medium:
        case Severity::Unknown:
            break;
    }
    // Reached by Medium and Unknown, and by a value outside the enumeration, so every path returns
    // a literal.
    return "minor";
}

CodeQualitySink::CodeQualitySink(std::string path, std::string folder,
                                 std::string folderInRepository, IssueFilter filter)
    : ViewingSink(std::move(filter)),
      path(std::move(path)),
      folder(std::move(folder)),
      folderInRepository(std::move(folderInRepository)) {}

CodeQualitySink::~CodeQualitySink() = default;

std::unique_ptr<PreparedEntry> CodeQualitySink::prepareView(
    const ReviewedFile& file, const std::optional<EntryView>& entry) const {
    auto prepared = std::make_unique<CodeQualityEntry>();
    // An empty entry is returned rather than null, because addPrepared() takes it by reference.
    if (!entry || !holdsReview(entry->outcome)) {
        return prepared;
    }
    const std::string repositoryPath =
        folderInRepository + pathBelowFolder(entry->file, folder).value_or(entry->file);
    // Without the content (a whole report handed over afterwards) every line is kept.
    const std::size_t lines =
        file.content.empty() ? std::numeric_limits<std::size_t>::max() : lineCountOf(file.content);
    // The identity the SARIF log gives an issue, from the path this report shows.
    IssueFingerprints fingerprints(repositoryPath);
    for (const IssueView& issue : entry->issues) {
        const std::string_view rule = issueRuleId(issue.severity);
        // Called once per issue and in issue order, since the result depends on how many equal
        // issues came before.
        const std::string identity = fingerprints.next(issue.severity, issue.description);

        const bool hasLine = issue.line && static_cast<std::size_t>(*issue.line) <= lines;
        json object = json::object();
        object["description"] =
            shortenedText(issue.description.empty() ? kNoDescription : issue.description);
        object["check_name"] = rule;
        object["fingerprint"] = md5Hex(identity);
        object["severity"] = codeQualitySeverity(issue.severity);
        object["location"]["path"] = repositoryPath;
        object["location"]["lines"]["begin"] = hasLine ? *issue.line : 1L;
        if (!prepared->objects.empty()) {
            prepared->objects += ",\n";
        }
        appendIndented(prepared->objects, dumpReplacing(object, 2), kIndent);
    }
    return prepared;
}

void CodeQualitySink::addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) {
    const auto& entry = static_cast<const CodeQualityEntry&>(prepared);
    if (failure || entry.objects.empty()) {
        return;
    }
    try {
        if (!objects) {
            objects.emplace();
        }
        // The separator goes before each entry but the first, so the array never ends in a comma.
        if (entriesWithObjects > 0) {
            objects->write(",\n");
        }
        objects->write(entry.objects);
        ++entriesWithObjects;
    } catch (const std::system_error& error) {
        // From here on addPrepared() returns early, so the temporary dropped here is not made
        // again.
        failure = error.code();
        objects.reset();
    }
}

void CodeQualitySink::finish(const RunSummary& /*summary*/) {
    try {
        if (failure) {
            // Thrown before the OutputFile exists, so a broken temporary leaves `path` untouched
            // and shares the reporting below.
            throw std::system_error(failure, path);
        }
        OutputFile file(path);
        // With no entries `objects` was never made and must not be dereferenced.
        if (entriesWithObjects == 0) {
            file.write("[]\n");
        } else {
            file.write("[\n");
            objects->copyTo([&file](std::string_view bytes) { file.write(bytes); });
            file.write("\n]\n");
        }
        file.commit();
    } catch (const std::system_error& error) {
        status = reportWriteFailure(kWhat, path, error);
    }
    objects.reset();
}

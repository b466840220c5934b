#include "report/markdown_summary.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "report/output_file.h"
#include "report/report_view.h"
#include "report/severity.h"
#include "report/text_escape.h"

namespace {

std::string seconds(std::int64_t milliseconds) {
    // One decimal: 1260 ms becomes "1.3 s".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// A text of the model's or of an error entry: cut short first, so that one huge text cannot
// take the room of all the others within the summary's size.
std::string longText(std::string_view raw) {
    return markdownText(shortenedText(raw));
}

// The model's text, cut like any long text; what it put between backticks shows as code.
std::string longModelText(std::string_view raw) {
    return markdownTextWithCode(shortenedText(raw));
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

// Which issues count under each mode, as the summary says it.
std::string_view countedIssues(FilterMode mode) {
    switch (mode) {
        case FilterMode::Added:
            return "the issues on added or changed lines";
        case FilterMode::DiffContext:
            return "the issues within the diff's hunks (3 lines of context)";
        case FilterMode::File:
            return "the issues anywhere in a changed file";
        case FilterMode::NoFilter:
            break;
    }
    return "every issue of the changed files";
}

void writeCounts(std::ostream& out, const std::string& folder, const RunSummary& summary,
                 const IssueFilter& filter) {
    out << "## Code review\n\n";
    out << "Folder: " << markdownText(folder) << " (" << seconds(summary.elapsedMilliseconds)
        << ")\n\n";
    if (const ChangeSet* changes = filter.changeSet()) {
        out << "Changes against " << markdownText(changes->revision()) << " (merge base "
            << changes->mergeBase() << "); counted: " << countedIssues(filter.filterMode())
            << " (REVIEW_FILTER=" << filterModeName(filter.filterMode()) << ")\n\n";
    }
    out << "| Files | Count |\n|:--|--:|\n";
    out << "| Found | " << summary.found << " |\n";
    out << "| Reviewed by the model | " << summary.fromModel << " |\n";
    out << "| From the cache | " << summary.fromCache << " |\n";
    out << "| Failed | " << summary.failed << " |\n";
    out << "| " << notSentLabel(summary) << " | " << summary.notSent << " |\n";
    if (summary.heldBack > 0) {
        out << "| " << kHeldBackLabel << " | " << summary.heldBack << " |\n";
    }
    out << "\n";
    if (summary.partsSent > 0) {
        out << "Parts of files over the size limit sent to the model: " << summary.partsSent
            << "\n\n";
    }
    if (summary.repaired > 0) {
        out << secondTurns(summary.repaired) << "\n\n";
    }
    if (summary.sawUsage) {
        out << "Tokens: " << summary.totalTokens << " (prompt " << summary.promptTokens
            << ", completion " << summary.completionTokens << ")\n\n";
    }
    if (summary.budget) {
        out << "Budget: " << summary.budget->text() << "\n\n";
    }
}

void writeSeverityCounts(std::ostream& out, const SeverityCounts& counts) {
    out << "### Issues by severity\n\n";
    out << "| Severity | Issues |\n|:--|--:|\n";
    for (Severity severity : kAllSeverities) {
        out << "| " << severityTitle(severity);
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
    explicit BoundedText(std::size_t limit) : limit(limit) {}

    // Direct access with no check against the limit, used for headings, table heads and closing
    // blank lines. Pieces whose number depends on the run go through tryAppend().
    std::string& text() { return whole; }
    // Appends `piece` unless that would go past the limit; false then.
    bool tryAppend(const std::string& piece) {
        constexpr std::size_t kRoomForNotes = 512;  // three notes of at most 130 bytes
        // With a limit of 1000 and 400 bytes written, a piece of 88 just fits (400 + 88 + 512) and
        // one of 89 does not. A limit under 512 admits no piece.
        if (whole.size() + piece.size() + kRoomForNotes > limit) {
            return false;
        }
        whole += piece;
        return true;
    }
    void noteLeftOut(std::size_t count, const char* what) {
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

// Appends the kept pieces in order while they fit; returns how many of `total` did not.
std::size_t appendWhileRoom(BoundedText& out, const std::vector<std::string>& pieces,
                            std::size_t total) {
    std::size_t appended = 0;
    // Stops at the first piece that does not fit, even if a later one is shorter, so what appears
    // is an unbroken run from the start.
    while (appended < pieces.size() && out.tryAppend(pieces[appended])) {
        ++appended;
    }
    // `total` also covers pieces that KeptPieces dropped: 10 in total, 6 kept and 4 appended gives
    // 6 left out.
    return total - appended;
}

std::string severeIssueRow(const EntryView& entry, const IssueView& issue) {
    return "| " + std::string(severityName(issue.severity)) + " | " + location(entry, issue) +
           " | " + longModelText(issue.description) + " | " + longModelText(issue.suggestedFix) +
           " |\n";
}

void writeSevereIssues(BoundedText& out, const KeptPieces& critical, const KeptPieces& high) {
    out.text() += "### Critical and high issues\n\n";
    if (critical.total + high.total == 0) {
        out.text() += "None.\n\n";
        return;
    }
    // Critical rows first; the high ones follow only when no critical row was dropped.
    std::vector<std::string> rows = critical.kept;
    // When critical rows were cut, those rows alone exceed the limit, so no high row could follow.
    // The high ones still enter the note through the total.
    if (!critical.cut) {
        rows.insert(rows.end(), high.kept.begin(), high.kept.end());
    }
    out.text() += "| Severity | Location | Description | Suggested fix |\n|:--|:--|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows, critical.total + high.total);
    // The blank line ends the table; without it the note would be taken for another row.
    out.text() += "\n";
    out.noteLeftOut(leftOut, "critical and high issues");
}

// The file's size as it is now, in bytes; empty when it cannot be told (the file is gone). The
// report's paths start with the folder as given, so they hold from the working directory. The
// sink is not given the content of a file not sent, so the size comes from the file itself.
std::string sizeOf(const std::string& file) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(file, error);
    return error ? std::string() : std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string unreviewedRow(const EntryView& entry) {
    return "| " + markdownText(entry.file) + " | " + sizeOf(entry.file) + " | " +
           (entry.outcome == FileOutcome::Failed ? "failed" : "not sent") + " | " +
           longText(entry.error) + " |\n";
}

void writeUnreviewed(BoundedText& out, const KeptPieces& rows) {
    if (rows.total == 0) {
        return;
    }
    out.text() += "### Files without a review\n\n";
    out.text() += "| File | Size | Outcome | Reason |\n|:--|--:|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows.kept, rows.total);
    out.text() += "\n";
    out.noteLeftOut(leftOut, "files without a review");
}

std::string reviewSection(const EntryView& entry) {
    // The blank lines end the HTML block, so the Markdown inside it is rendered.
    std::string section = "<details>\n<summary>" + markdownText(entry.file) + ": " +
                          issueCount(entry.issues.size()) + "</summary>\n\n";
    if (!entry.summary.empty()) {
        section += "**Summary:** " + longModelText(entry.summary) + "\n\n";
    }
    if (!entry.issues.empty()) {
        section += "| Severity | Line | Description | Suggested fix |\n|:--|--:|:--|:--|\n";
        for (const IssueView& issue : entry.issues) {
            section += "| " + std::string(severityName(issue.severity)) + " | " +
                       (issue.line ? std::to_string(*issue.line) : "") + " | " +
                       longModelText(issue.description) + " | " +
                       longModelText(issue.suggestedFix) + " |\n";
        }
        section += "\n";
    }
    return section + "</details>\n\n";
}

void writeReviews(BoundedText& out, const KeptPieces& sections) {
    if (sections.total == 0) {
        return;
    }
    out.text() += "### Reviews\n\n";
    // The argument is evaluated before the call, so the sections are in the text before the note
    // about the rest is added.
    out.noteLeftOut(appendWhileRoom(out, sections.kept, sections.total), "reviewed files");
}

// One entry's pieces of the summary.
struct MarkdownEntry final : PreparedEntry {
    SeverityCounts issues;
    std::vector<std::string> criticalRows;
    std::vector<std::string> highRows;
    std::optional<std::string> unreviewedRow;
    std::optional<std::string> section;
};

MarkdownEntry markdownEntry(const std::optional<EntryView>& view) {
    MarkdownEntry pieces;
    if (!view) {
        return pieces;
    }
    for (const IssueView& issue : view->issues) {
        ++pieces.issues.counts[static_cast<std::size_t>(issue.severity)];
        if (issue.severity == Severity::Critical) {
            pieces.criticalRows.push_back(severeIssueRow(*view, issue));
        } else if (issue.severity == Severity::High) {
            pieces.highRows.push_back(severeIssueRow(*view, issue));
        }
    }
    if (holdsReview(view->outcome)) {
        pieces.section = reviewSection(*view);
    } else {
        pieces.unreviewedRow = unreviewedRow(*view);
    }
    return pieces;
}

}  // namespace

void KeptPieces::add(std::string piece, std::size_t limit) {
    ++total;
    // Once a piece is refused all later ones are too, however short: with a limit of 100, pieces
    // of 60, 50 and 10 bytes leave one kept and a total of 3. Since text() has the same limit, a
    // refused piece could not have appeared there, nor could those after it.
    if (cut || bytes + piece.size() > limit) {
        cut = true;
        return;
    }
    bytes += piece.size();
    kept.push_back(std::move(piece));
}

MarkdownSink::MarkdownSink(std::string path, std::string folder, std::size_t maxBytes,
                           IssueFilter filter)
    : ViewingSink(std::move(filter)),
      path(std::move(path)),
      folder(std::move(folder)),
      maxBytes(maxBytes) {}

std::unique_ptr<PreparedEntry> MarkdownSink::prepareView(
    const ReviewedFile& /*file*/, const std::optional<EntryView>& view) const {
    return std::make_unique<MarkdownEntry>(markdownEntry(view));
}

void MarkdownSink::addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) {
    auto& pieces = static_cast<MarkdownEntry&>(prepared);
    for (std::size_t i = 0; i < issues.counts.size(); ++i) {
        issues.counts[i] += pieces.issues.counts[i];
    }
    for (std::string& row : pieces.criticalRows) {
        critical.add(std::move(row), maxBytes);
    }
    for (std::string& row : pieces.highRows) {
        high.add(std::move(row), maxBytes);
    }
    if (pieces.unreviewedRow) {
        unreviewed.add(std::move(*pieces.unreviewedRow), maxBytes);
    }
    if (pieces.section) {
        sections.add(std::move(*pieces.section), maxBytes);
    }
}

std::string MarkdownSink::text(const RunSummary& summary) const {
    std::ostringstream head;
    writeCounts(head, folder, summary, filter);
    writeSeverityCounts(head, issues);
    BoundedText out(maxBytes);
    out.text() = std::move(head).str();
    writeSevereIssues(out, critical, high);
    writeUnreviewed(out, unreviewed);
    writeReviews(out, sections);
    std::string text = std::move(out.text());
    // One line feed at the end, however the last section closed.
    while (text.ends_with("\n\n")) {
        text.pop_back();
    }
    return text;
}

void MarkdownSink::finish(const RunSummary& summary) {
    // The text is built in full before the output is opened, and the result of the write becomes
    // the sink's status.
    status = writeOutputFile(path, text(summary), "Markdown summary");
}

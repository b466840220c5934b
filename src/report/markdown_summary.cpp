#include "report/markdown_summary.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "report/report_view.h"
#include "report/severity.h"
#include "report/text_escape.h"

namespace {

std::string capitalised(std::string_view name) {
    std::string text(name);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

std::string seconds(std::int64_t milliseconds) {
    char text[32];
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
    out << "| Not sent (too large, empty or unreadable) | " << summary.notSent << " |\n\n";
    if (summary.sawUsage) {
        out << "Tokens: " << summary.totalTokens << " (prompt " << summary.promptTokens
            << ", completion " << summary.completionTokens << ")\n\n";
    }
}

void writeSeverityCounts(std::ostream& out, const SeverityCounts& counts) {
    out << "### Issues by severity\n\n";
    out << "| Severity | Issues |\n|:--|--:|\n";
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
    explicit BoundedText(std::size_t limit) : limit(limit) {}

    std::string& text() { return whole; }
    // Appends `piece` unless that would go past the limit; false then.
    bool tryAppend(const std::string& piece) {
        constexpr std::size_t kRoomForNotes = 512;  // three notes of at most 130 bytes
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

// Appends the pieces in order while they fit; returns how many did not.
std::size_t appendWhileRoom(BoundedText& out, const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!out.tryAppend(pieces[i])) {
            return pieces.size() - i;
        }
    }
    return 0;
}

void writeSevereIssues(BoundedText& out, const std::vector<EntryView>& entries) {
    out.text() += "### Critical and high issues\n\n";
    std::vector<std::string> rows;
    for (Severity severity : {Severity::Critical, Severity::High}) {
        for (const EntryView& entry : entries) {
            for (const IssueView& issue : entry.issues) {
                if (issue.severity == severity) {
                    rows.push_back("| " + std::string(severityName(severity)) + " | " +
                                   location(entry, issue) + " | " +
                                   markdownText(issue.description) + " | " +
                                   markdownText(issue.suggestedFix) + " |\n");
                }
            }
        }
    }
    if (rows.empty()) {
        out.text() += "None.\n\n";
        return;
    }
    out.text() += "| Severity | Location | Description | Suggested fix |\n|:--|:--|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows);
    out.text() += "\n";
    out.noteLeftOut(leftOut, "critical and high issues");
}

void writeUnreviewed(BoundedText& out, const std::vector<EntryView>& entries) {
    std::vector<std::string> rows;
    for (const EntryView& entry : entries) {
        if (entry.kind != EntryKind::Review) {
            rows.push_back("| " + markdownText(entry.file) + " | " +
                           (entry.kind == EntryKind::Failed ? "failed" : "not sent") + " | " +
                           markdownText(entry.error) + " |\n");
        }
    }
    if (rows.empty()) {
        return;
    }
    out.text() += "### Files without a review\n\n";
    out.text() += "| File | Outcome | Reason |\n|:--|:--|:--|\n";
    const std::size_t leftOut = appendWhileRoom(out, rows);
    out.text() += "\n";
    out.noteLeftOut(leftOut, "files without a review");
}

std::string reviewSection(const EntryView& entry) {
    // The blank lines end the HTML block, so the Markdown inside it is rendered.
    std::string section = "<details>\n<summary>" + markdownText(entry.file) + ": " +
                          issueCount(entry.issues.size()) + "</summary>\n\n";
    if (!entry.summary.empty()) {
        section += "**Summary:** " + markdownText(entry.summary) + "\n\n";
    }
    if (!entry.issues.empty()) {
        section += "| Severity | Line | Description | Suggested fix |\n|:--|--:|:--|:--|\n";
        for (const IssueView& issue : entry.issues) {
            section += "| " + std::string(severityName(issue.severity)) + " | " +
                       (issue.line ? std::to_string(*issue.line) : "") + " | " +
                       markdownText(issue.description) + " | " + markdownText(issue.suggestedFix) +
                       " |\n";
        }
        section += "\n";
    }
    return section + "</details>\n\n";
}

void writeReviews(BoundedText& out, const std::vector<EntryView>& entries) {
    std::vector<std::string> sections;
    for (const EntryView& entry : entries) {
        if (entry.kind == EntryKind::Review) {
            sections.push_back(reviewSection(entry));
        }
    }
    if (sections.empty()) {
        return;
    }
    out.text() += "### Reviews\n\n";
    out.noteLeftOut(appendWhileRoom(out, sections), "reviewed files");
}

}  // namespace

std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary, std::size_t maxBytes,
                            const IssueFilter& filter) {
    const std::vector<EntryView> entries = viewReport(report, filter);
    std::ostringstream head;
    writeCounts(head, folder, summary, filter);
    writeSeverityCounts(head, countIssues(report, filter));
    BoundedText out(maxBytes);
    out.text() = std::move(head).str();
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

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
        text += ":" + std::to_string(*issue.line);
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

void writeSevereIssues(std::ostream& out, const std::vector<EntryView>& entries) {
    out << "### Critical and high issues\n\n";
    std::ostringstream rows;
    for (Severity severity : {Severity::Critical, Severity::High}) {
        for (const EntryView& entry : entries) {
            for (const IssueView& issue : entry.issues) {
                if (issue.severity == severity) {
                    rows << "| " << severityName(severity) << " | " << location(entry, issue)
                         << " | " << markdownText(issue.description) << " | "
                         << markdownText(issue.suggestedFix) << " |\n";
                }
            }
        }
    }
    if (rows.view().empty()) {
        out << "None.\n\n";
        return;
    }
    out << "| Severity | Location | Description | Suggested fix |\n|:--|:--|:--|:--|\n"
        << rows.view() << "\n";
}

void writeUnreviewed(std::ostream& out, const std::vector<EntryView>& entries) {
    std::ostringstream rows;
    for (const EntryView& entry : entries) {
        if (entry.kind != EntryKind::Review) {
            rows << "| " << markdownText(entry.file) << " | "
                 << (entry.kind == EntryKind::Failed ? "failed" : "not sent") << " | "
                 << markdownText(entry.error) << " |\n";
        }
    }
    if (rows.view().empty()) {
        return;
    }
    out << "### Files without a review\n\n";
    out << "| File | Outcome | Reason |\n|:--|:--|:--|\n" << rows.view() << "\n";
}

void writeReviews(std::ostream& out, const std::vector<EntryView>& entries) {
    bool headed = false;
    for (const EntryView& entry : entries) {
        if (entry.kind != EntryKind::Review) {
            continue;
        }
        if (!headed) {
            out << "### Reviews\n\n";
            headed = true;
        }
        // The blank lines end the HTML block, so the Markdown inside it is rendered.
        out << "<details>\n<summary>" << markdownText(entry.file) << ": "
            << issueCount(entry.issues.size()) << "</summary>\n\n";
        if (!entry.summary.empty()) {
            out << "**Summary:** " << markdownText(entry.summary) << "\n\n";
        }
        if (!entry.issues.empty()) {
            out << "| Severity | Line | Description | Suggested fix |\n|:--|--:|:--|:--|\n";
            for (const IssueView& issue : entry.issues) {
                out << "| " << severityName(issue.severity) << " | "
                    << (issue.line ? std::to_string(*issue.line) : "") << " | "
                    << markdownText(issue.description) << " | " << markdownText(issue.suggestedFix)
                    << " |\n";
            }
            out << "\n";
        }
        out << "</details>\n\n";
    }
}

}  // namespace

std::string markdownSummary(const json& report, const std::string& folder,
                            const RunSummary& summary) {
    const std::vector<EntryView> entries = viewReport(report);
    std::ostringstream out;
    writeCounts(out, folder, summary);
    writeSeverityCounts(out, countIssues(report));
    writeSevereIssues(out, entries);
    writeUnreviewed(out, entries);
    writeReviews(out, entries);
    std::string text = std::move(out).str();
    // One line feed at the end, however the last section closed.
    while (text.size() >= 2 && text.ends_with("\n\n")) {
        text.pop_back();
    }
    return text;
}

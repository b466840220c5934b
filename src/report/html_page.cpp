#include "report/html_page.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "base/number_text.h"
#include "base/utf8.h"
#include "report/html_page_assets.h"
#include "report/output_file.h"
#include "report/report_view.h"
#include "report/text_escape.h"

namespace {

constexpr std::size_t kContextLines = 3;
constexpr std::size_t kPageChunk = 1 << 20;
constexpr std::size_t kRowsPerTable = 250;
constexpr std::size_t kShortIdLength = 7;  // of the merge base, as git abbreviates
// Characters of a line a snippet shows; a longer line is cut there and ends in "…", so that the
// page grows with the issues, not with the length of the lines around them (a generated table
// may be one line of megabytes).
constexpr std::size_t kSnippetLineCharacters = 500;

// Index into the count arrays. The enumerators must run from 0 without gaps and stay below
// kAllSeverities.size(), or the access falls outside the array.
std::size_t slot(Severity severity) {
    return static_cast<std::size_t>(severity);
}

void appendNumber(std::string& out, std::size_t number) {
    out += std::to_string(number);
}

// The name goes in unescaped, both as class and as text, so it must hold no markup characters.
void appendBadge(std::string& out, Severity severity) {
    const std::string_view name = severityName(severity);
    out += "<span class=\"badge ";
    out += name;
    out += "\">";
    out += name;
    out += "</span>";
}

// The most severe of the issues counted, by the gate's ranks (Unknown with Medium, after it);
// nothing without issues.
std::optional<Severity> worstOf(const std::array<std::size_t, kAllSeverities.size()>& counts) {
    std::optional<Severity> worst;
    for (Severity severity : kAllSeverities) {
        // Strictly greater, so of two severities with equal rank the one earlier in kAllSeverities
        // stays.
        if (counts[slot(severity)] > 0 && (!worst || gateRank(severity) > gateRank(*worst))) {
            worst = severity;
        }
    }
    return worst;
}

// Where each line of a file's content starts; a final line feed starts no further line.
std::vector<std::size_t> lineStarts(std::string_view content) {
    // For "a\nb\n" the result is {0, 2}: the feed at 1 starts a line at 2, the feed at 3 ends the
    // content. Empty content has no lines, so no issue's line is found in it.
    std::vector<std::size_t> starts;
    if (content.empty()) {
        return starts;
    }
    starts.push_back(0);
    for (std::size_t at = content.find('\n'); at != std::string_view::npos;
         at = content.find('\n', at + 1)) {
        if (at + 1 < content.size()) {
            starts.push_back(at + 1);
        }
    }
    return starts;
}

// Needs `index` below starts.size(). The line reaches to the next start, or to the end of the
// content for the last one, and comes back without its ending.
std::string_view lineAt(std::string_view content, const std::vector<std::size_t>& starts,
                        std::size_t index) {
    const std::size_t begin = starts[index];
    const std::size_t end = index + 1 < starts.size() ? starts[index + 1] : content.size();
    std::string_view line = content.substr(begin, end - begin);
    // The line feed has to go first: only then is the carriage return of a CRLF ending the last
    // character.
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// The line as a snippet shows it: HTML text, cut after kSnippetLineCharacters characters (an
// invalid byte counts as one), never inside a UTF-8 sequence.
void appendSnippetLine(std::string& out, std::string_view line) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < line.size() && characters < kSnippetLineCharacters;
         ++characters) {
        const std::size_t length = utf8SequenceLength(line.substr(end));
        end += length == 0 ? 1 : length;
    }
    appendHtmlText(out, line.substr(0, end));
    if (end < line.size()) {
        out += "\u2026";
    }
}

// The lines around `line` (1-based, within the content), the line itself marked: a gutter of
// line numbers beside the code, so that a snippet is three elements however long (a page of
// 50 000 snippets is mostly elements for the browser to build).
void appendSnippet(std::string& out, std::string_view content,
                   const std::vector<std::size_t>& starts, std::size_t line) {
    const std::size_t marked = line - 1;
    const std::size_t first = marked > kContextLines ? marked - kContextLines : 0;
    const std::size_t last = std::min(starts.size() - 1, marked + kContextLines);
    out += "<pre class=\"code\"><span class=\"ln\">";
    for (std::size_t index = first; index <= last; ++index) {
        appendNumber(out, index + 1);
        if (index < last) {
            out += '\n';
        }
    }
    out += "</span>";
    for (std::size_t index = first; index <= last; ++index) {
        if (index == marked) {
            out += "<mark data-line=\"";
            appendNumber(out, index + 1);
            out += "\">";
            appendSnippetLine(out, lineAt(content, starts, index));
            out += "</mark>";
        } else {
            appendSnippetLine(out, lineAt(content, starts, index));
        }
        if (index < last) {
            out += '\n';
        }
    }
    out += "</pre>";
}

// One decimal: 1540 ms becomes "1.5 s". The buffer has room for the largest 64-bit count.
void appendSeconds(std::string& out, std::int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    out += text;
}

// `label` is written as it stands, so it must be text that needs no escaping.
void appendCountRow(std::string& out, const char* label, std::size_t count) {
    out += "<tr><th scope=\"row\">";
    out += label;
    out += "</th><td>";
    appendNumber(out, count);
    out += "</td></tr>\n";
}

// What prepare() renders of one entry: a review's article without its opening tag (whose id is
// the walk-order place that only add() knows) and its row, or the row of a file without a review.
struct HtmlPageEntry : PreparedEntry {
    bool valid = false;
    bool review = false;
    std::string markup;
    std::string name;  // escaped
    std::array<std::size_t, kAllSeverities.size()> counts{};
    std::size_t leftOut = 0;  // issues of the review that the filter does not let count
};

// The issues of a review in line order, those without a line last, ties in the model's order.
void sortByLine(std::vector<IssueView>& issues) {
    std::stable_sort(issues.begin(), issues.end(), [](const IssueView& a, const IssueView& b) {
        if (!a.line || !b.line) {
            return a.line.has_value() && !b.line.has_value();
        }
        return *a.line < *b.line;
    });
}

// How many elements of the entry's "issues" are issues at all, before any filter.
std::size_t issuesBeforeFilter(const json& entry) {
    const json& result = entry.at("result");
    const auto issues = result.find("issues");
    if (issues == result.end() || !issues->is_array()) {
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(
        issues->begin(), issues->end(), [](const json& issue) { return issue.is_object(); }));
}

// The number of parts of a file reviewed in parts; 0 for a file reviewed whole.
std::size_t partsOf(const json& entry) {
    const json& result = entry.at("result");
    const auto parts = result.find("parts");
    return parts != result.end() && parts->is_array() ? parts->size() : 0;
}

}  // namespace

HtmlPageSink::HtmlPageSink(std::string path, HtmlPageOptions options)
    : ViewingSink(options.filter), path_(std::move(path)), options_(std::move(options)) {}

HtmlPageSink::~HtmlPageSink() = default;

std::unique_ptr<PreparedEntry> HtmlPageSink::prepareView(
    const ReviewedFile& file, const std::optional<EntryView>& entry) const {
    auto prepared = std::make_unique<HtmlPageEntry>();
    if (!entry) {
        return prepared;
    }
    prepared->valid = true;
    std::string& out = prepared->markup;
    if (!holdsReview(entry->outcome)) {
        // The size of the file as it is now: the content of a file not sent is not kept. The
        // report's paths start with the folder as given, so they hold from the working directory.
        std::error_code error;
        std::optional<std::uintmax_t> size;
        if (const std::uintmax_t bytes = std::filesystem::file_size(entry->file, error); !error) {
            size = bytes;
        }
        out += "<tr><td class=\"name\">";
        appendHtmlText(out, entry->file);
        out += entry->outcome == FileOutcome::Failed
                   ? "</td><td><span class=\"outcome failed\">failed"
                   : "</td><td><span class=\"outcome not-sent\">not sent";
        out += "</span></td><td class=\"n size\">";
        if (size) {
            out += groupedNumber(*size);
            out += *size == 1 ? " byte" : " bytes";
        } else {
            out += "unknown";
        }
        out += "</td><td class=\"reason\">";
        appendHtmlText(out, entry->error);
        out += "</td></tr>\n";
        return prepared;
    }
    prepared->review = true;
    appendHtmlText(prepared->name, entry->file);
    out += "<h3>";
    out += prepared->name;
    out += "</h3>\n";
    // A file in parts has a summary line per part: they follow its issues, folded.
    const std::size_t parts = partsOf(file.entry);
    if (!entry->summary.empty() && parts == 0) {
        out += "<p class=\"summary\">";
        appendHtmlTextWithCode(out, entry->summary);
        out += "</p>\n";
    }
    std::vector<IssueView> issues = entry->issues;
    prepared->leftOut = issuesBeforeFilter(file.entry) - issues.size();
    sortByLine(issues);
    std::vector<std::size_t> starts;
    bool linesKnown = false;
    std::size_t shown = 0;
    for (const IssueView& issue : issues) {
        if (shown++ == 0) {
            out += "<ol class=\"issues\">\n";
        }
        ++prepared->counts[slot(issue.severity)];
        out += "<li class=\"issue\" data-severity=\"";
        out += severityName(issue.severity);
        out += "\"><p class=\"meta\">";
        appendBadge(out, issue.severity);
        if (issue.line) {
            out += "line ";
            appendNumber(out, static_cast<std::size_t>(*issue.line));
        } else {
            out += "no line given";
        }
        out += "</p>\n<p class=\"desc\">";
        appendHtmlTextWithCode(out, issue.description);
        out += "</p>\n";
        if (!issue.suggestedFix.empty()) {
            out += "<p class=\"fix\">";
            appendHtmlTextWithCode(out, issue.suggestedFix);
            out += "</p>\n";
        }
        if (issue.line) {
            if (!linesKnown) {
                starts = lineStarts(file.content);
                linesKnown = true;
            }
            if (static_cast<std::size_t>(*issue.line) <= starts.size()) {
                appendSnippet(out, file.content, starts, static_cast<std::size_t>(*issue.line));
            }
        }
        out += "</li>\n";
    }
    if (shown == 0) {
        out += "<p class=\"none\">No issues.</p>\n";
    } else {
        out += "</ol>\n";
    }
    if (!entry->summary.empty() && parts > 0) {
        out += "<details class=\"parts\"><summary>Summaries of the ";
        appendNumber(out, parts);
        out += parts == 1 ? " part" : " parts";
        out += "</summary>\n<p class=\"summary\">";
        appendHtmlTextWithCode(out, entry->summary);
        out += "</p>\n</details>\n";
    }
    out += "</article>\n";
    return prepared;
}

void HtmlPageSink::addPrepared(const ReviewedFile& /*file*/, PreparedEntry& prepared) {
    auto& entry = static_cast<HtmlPageEntry&>(prepared);
    if (!entry.valid || failure_) {
        return;
    }
    const std::size_t index = entries_++;
    try {
        if (!reviews_) {
            reviews_.emplace();
            unreviewed_.emplace();
        }
        if (!entry.review) {
            unreviewed_->write(entry.markup);
            ++unreviewedCount_;
            return;
        }
        std::string opening = "<article class=\"file\" id=\"f";
        appendNumber(opening, index);
        opening += "\">";
        reviews_->write(opening);
        reviews_->write(entry.markup);
    } catch (const std::system_error& error) {
        failure_ = error.code();
        reviews_.reset();
        unreviewed_.reset();
        return;
    }
    for (std::size_t i = 0; i < entry.counts.size(); ++i) {
        issueCounts_[i] += entry.counts[i];
    }
    leftOut_ += entry.leftOut;
    rows_.push_back(FileRow{index, std::move(entry.name), entry.counts});
}

void HtmlPageSink::finish(const RunSummary& summary) {
    try {
        if (failure_) {
            throw std::system_error(failure_, path_);
        }
        if (!reviews_) {
            reviews_.emplace();
            unreviewed_.emplace();
        }
        OutputFile out(path_);
        writePage(out, summary);
        out.commit();
    } catch (const std::system_error& error) {
        status_ = reportWriteFailure("HTML page", path_, error);
    }
    reviews_.reset();
    unreviewed_.reset();
}

void HtmlPageSink::appendFilterNotice(std::string& out) const {
    const ChangeSet* changes = options_.filter.changeSet();
    if (changes == nullptr) {
        return;
    }
    const std::string& mergeBase = changes->mergeBase();
    out +=
        "<p class=\"filtered\" id=\"filtered\">Changed files only: the files changed since the "
        "merge base <code title=\"";
    appendHtmlText(out, mergeBase);
    out += "\">";
    appendHtmlText(out, std::string_view(mergeBase).substr(0, kShortIdLength));
    out += "</code> of <code>";
    appendHtmlText(out, changes->revision());
    out += "</code>.";
    if (options_.filter.leavesOut()) {
        const std::size_t shown =
            std::accumulate(issueCounts_.begin(), issueCounts_.end(), std::size_t{0});
        out += " Filtered by <code>REVIEW_FILTER=";
        out += filterModeName(options_.filter.filterMode());
        out += "</code>: ";
        out += "the issues ";
        out += options_.filter.countedWhere();
        out += " are shown; <span class=\"left-out\">";
        out += groupedNumber(leftOut_);
        out += "</span> of ";
        out += groupedNumber(leftOut_ + shown);
        out += leftOut_ + shown == 1 ? " issue is" : " issues are";
        out += " left out.";
    }
    out += "</p>\n";
}

void HtmlPageSink::writePage(OutputFile& file, const RunSummary& summary) {
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched: no image, font, frame or connection; only this style and script.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src '";
    out += kHtmlPageStyleHash;
    out += "'; script-src '";
    out += kHtmlPageScriptHash;
    out += "'; base-uri 'none'; form-action 'none'\">\n";
    out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>Code review: ";
    appendHtmlText(out, options_.folder);
    out += "</title>\n<style>";
    out += kHtmlPageStyle;
    out +=
        "</style>\n</head>\n<body>\n<header>\n<h1>Code review</h1>\n<p class=\"run\">Folder "
        "<code>";
    appendHtmlText(out, options_.folder);
    out += "</code> · ";
    appendSeconds(out, summary.elapsedMilliseconds);
    if (summary.sawUsage) {
        out += " · ";
        out += std::to_string(summary.totalTokens);
        out += " tokens (prompt ";
        out += std::to_string(summary.promptTokens);
        out += ", completion ";
        out += std::to_string(summary.completionTokens);
        out += ")";
    }
    if (summary.budget) {
        out += " · budget: ";
        out += summary.budget->text();
    }
    out += "</p>\n";
    appendFilterNotice(out);
    out += "</header>\n<main>\n<section class=\"overview\">\n";

    out += "<table class=\"counts\" id=\"file-counts\"><caption>Files</caption>\n";
    appendCountRow(out, "Found", summary.found);
    appendCountRow(out, "Reviewed by the model", summary.fromModel);
    appendCountRow(out, "From the cache", summary.fromCache);
    appendCountRow(out, "Failed", summary.failed);
    appendCountRow(out, notSentLabel(summary), summary.notSent);
    if (summary.heldBack > 0) {
        appendCountRow(out, kHeldBackLabel, summary.heldBack);
    }
    out += "</table>\n";

    out +=
        "<table class=\"counts\" id=\"issue-counts\"><caption>Issues by severity</caption>\n"
        "<thead><tr><th scope=\"col\">Severity</th><th scope=\"col\">Issues</th>"
        "<th scope=\"col\">Shown</th></tr></thead>\n<tbody>\n";
    std::size_t total = 0;
    for (Severity severity : kAllSeverities) {
        const std::size_t count = issueCounts_[slot(severity)];
        total += count;
        out += "<tr data-severity=\"";
        out += severityName(severity);
        out += "\"><th scope=\"row\">";
        appendBadge(out, severity);
        out += "</th><td class=\"total\">";
        appendNumber(out, count);
        out += "</td><td class=\"shown\" data-shown=\"";
        out += severityName(severity);
        out += "\">";
        appendNumber(out, count);
        out += "</td></tr>\n";
    }
    out += "</tbody>\n<tfoot><tr><th scope=\"row\">All</th><td class=\"total\">";
    appendNumber(out, total);
    out += "</td><td class=\"shown\" data-shown=\"all\">";
    appendNumber(out, total);
    out += "</td></tr></tfoot>\n</table>\n</section>\n";
    // The script puts its controls here; without it there are none.
    out += "<nav id=\"controls\" aria-label=\"Filters\" hidden></nav>\n";

    // Worst first: by the count of the most severe issues, then of the next severity down, and
    // so on (unknown with medium, as the gate ranks it); walk order among equals.
    const auto rankedCounts = [](const Counts& counts) {
        return std::array<std::size_t, 5>{
            counts[slot(Severity::Critical)], counts[slot(Severity::High)],
            counts[slot(Severity::Medium)] + counts[slot(Severity::Unknown)],
            counts[slot(Severity::Low)], counts[slot(Severity::Unknown)]};
    };
    std::stable_sort(rows_.begin(), rows_.end(), [&](const FileRow& a, const FileRow& b) {
        return rankedCounts(a.counts) > rankedCounts(b.counts);
    });
    out +=
        "<section id=\"files\">\n<h2>Reviewed files, worst first <span class=\"tally\">"
        "<span data-shown=\"files\">";
    appendNumber(out, rows_.size());
    out += "</span> shown of ";
    appendNumber(out, rows_.size());
    // The rows go in tables of kRowsPerTable, each laid out only when it comes into view: ten
    // thousand rows in one table take the browser seconds.
    out +=
        "</span></h2>\n<div class=\"rows\"><table class=\"files\">\n<thead><tr><th "
        "scope=\"col\">File</th><th scope=\"col\">Worst</th>";
    for (Severity severity : kAllSeverities) {
        out += "<th scope=\"col\" class=\"n\">";
        out += severityName(severity);
        out += "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const FileRow& row = rows_[i];
        if (i > 0 && i % kRowsPerTable == 0) {
            out +=
                "</tbody>\n</table></div>\n<div class=\"rows\"><table class=\"files\">\n"
                "<tbody>\n";
        }
        out += "<tr data-file=\"";
        appendNumber(out, row.index);
        out += "\"><td class=\"name\"><a href=\"#f";
        appendNumber(out, row.index);
        out += "\">";
        out += row.name;
        out += "</a></td><td>";
        if (const std::optional<Severity> worst = worstOf(row.counts)) {
            appendBadge(out, *worst);
        } else {
            out += "<span class=\"clean\">none</span>";
        }
        out += "</td>";
        for (std::size_t count : row.counts) {
            out += count == 0 ? "<td class=\"n zero\">" : "<td class=\"n\">";
            appendNumber(out, count);
            out += "</td>";
        }
        out += "</tr>\n";
        if (out.size() >= kPageChunk) {
            file.write(out);
            out.clear();
        }
    }
    out += "</tbody>\n</table></div>\n</section>\n";

    if (unreviewedCount_ > 0) {
        out +=
            "<section id=\"unreviewed\">\n<h2>Files without a review <span class=\"tally\">"
            "<span data-shown=\"unreviewed\">";
        appendNumber(out, unreviewedCount_);
        out += "</span> shown of ";
        appendNumber(out, unreviewedCount_);
        out +=
            "</span></h2>\n<div class=\"unreviewed-rows\"><table "
            "class=\"unreviewed\">\n<thead><tr><th scope=\"col\">File</th>"
            "<th scope=\"col\">Outcome</th><th scope=\"col\" class=\"n\">Size</th>"
            "<th scope=\"col\">Reason</th></tr></thead>\n"
            "<tbody>\n";
        file.write(out);
        out.clear();
        unreviewed_->copyTo([&file](std::string_view piece) { file.write(piece); });
        out += "</tbody>\n</table></div>\n</section>\n";
    }

    out += "<section id=\"reviews\">\n<h2>Reviews</h2>\n";
    file.write(out);
    out.clear();
    reviews_->copyTo([&file](std::string_view piece) { file.write(piece); });
    out += "</section>\n</main>\n<script>";
    out += kHtmlPageScript;
    out += "</script>\n</body>\n</html>\n";
    file.write(out);
}

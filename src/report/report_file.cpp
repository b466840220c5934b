/*
 * Streams the entries of a run into one JSON array on disk, so the whole report never has to sit
 * in memory. prepare() renders an entry's text without changing the sink; add() puts the separator
 * and that text into a buffer which flush() hands to the file in blocks. finish() closes the
 * array, commits the file and prints the outcome. The first write error is kept in `failure`:
 * later text is dropped, and the error is printed only by finish().
 */
#include "report/report_file.h"

#include <iostream>
#include <utility>

#include "report/json_text.h"

namespace {

// Written to the file in blocks of about this size rather than entry by entry.
constexpr std::size_t kWriteBlockBytes = std::size_t{1} << 16;

// The report file's text around its entries' texts.
constexpr std::string_view kReportOpening = "[\n";
constexpr std::string_view kReportSeparator = ",\n";
constexpr std::string_view kReportClosing = "\n]";
constexpr std::string_view kEmptyReport = "[]";

}  // namespace

std::string reportFilePath(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + kReportFileName;
    }
    return folder + '/' + kReportFileName;
}

std::string reportFileTextOf(const ReviewedFile& file) {
    return file.dumpedResult.empty() ? reportFileEntryText(file.entry)
                                     : reportFileEntryText(file.entry, file.dumpedResult);
}

std::string_view preparedText(const ReviewedFile& file, const std::function<std::string()>& render,
                              std::string& own) {
    // The cast is unchecked: a prepared entry that reaches this function must be a PreparedText.
    if (file.prepared != nullptr) {
        return static_cast<const PreparedText&>(*file.prepared).text;
    }
    // The returned view points into `own`, so the caller must keep that string alive and unchanged
    // while it uses the view.
    own = render();
    return own;
}

ReportFileSink::ReportFileSink(std::string path) : path(std::move(path)) {
    try {
        // The parameter of the same name has been moved from by now, hence `this->path`.
        file.emplace(this->path);
    } catch (const std::system_error& error) {
        failure = error.code();
    }
}

std::unique_ptr<PreparedEntry> ReportFileSink::prepare(const ReviewedFile& file) const {
    auto prepared = std::make_unique<PreparedText>();
    prepared->text = reportFileTextOf(file);
    return prepared;
}

void ReportFileSink::add(const ReviewedFile& entry) {
    std::string own;
    const std::string_view text = preparedText(
        entry, [&entry] { return reportFileTextOf(entry); }, own);
    // The old count picks the text: "[\n" before entry 0, ",\n" before each later one. With no
    // entry at all, finish() writes "[]" instead.
    pending.append(entries++ == 0 ? kReportOpening : kReportSeparator);
    pending.append(text);
    if (pending.size() >= kWriteBlockBytes) {
        flush();
    }
}

void ReportFileSink::finish(const RunSummary&) {
    pending.append(entries == 0 ? kEmptyReport : kReportClosing);
    flush();
    if (!failure) {
        try {
            file->commit();
        } catch (const std::system_error& error) {
            failure = error.code();
        }
    }
    file.reset();
    if (failure) {
        std::cerr << "Failed to write report '" << path << "': " << failure.message() << "\n";
        status = ExitStatus::Failure;
        return;
    }
    std::cout << "Analysis complete! Full report saved to '" << kReportFileName << "'.\n";
}

void ReportFileSink::flush() {
    if (!failure) {
        try {
            file->write(pending);
        } catch (const std::system_error& error) {
            failure = error.code();
            // From here on `file` is empty; it is not dereferenced again because each use checks
            // `failure` first.
            file.reset();  // the temporary goes at once
        }
    }
    // Emptied after a failure too, or the buffer would grow with every further entry.
    pending.clear();
}

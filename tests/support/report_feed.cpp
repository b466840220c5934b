/*
 * Feeds a report held as one JSON array through the streaming sinks, entry by entry. report() is
 * the shared loop: it has outcomeOf() derive the outcome from the error text and hands the entry
 * to the sinks. The other functions build one sink, run that loop and then ask the sink for its
 * result, so a sink must have seen all entries before its text or status is read.
 */
#include "support/report_feed.h"

#include <string_view>

#include "app/report_delivery.h"
#include "report/markdown_summary.h"
#include "report/sarif_writer.h"

namespace feed {

FileOutcome outcomeOf(const json& entry) {
    // An entry that is no object gets end() here, so the next test settles it as Reviewed.
    const auto result = entry.is_object() ? entry.find("result") : entry.end();
    if (result == entry.end() || !result->is_object()) {
        return FileOutcome::Reviewed;
    }
    const auto error = result->find("error");
    if (error == result->end()) {
        return FileOutcome::Reviewed;
    }
    // get_ref() below throws for a value that is not a string, so an error of another type is
    // settled here.
    if (!error->is_string()) {
        return FileOutcome::Failed;
    }
    const std::string_view text = error->get_ref<const std::string&>();
    if (text.starts_with("File too large for analysis: ")) {
        return FileOutcome::TooLarge;
    }
    if (text.starts_with("Could not read file or file is empty: ")) {
        return FileOutcome::NotRead;
    }
    // "API Error: not sent: ..." for a whole file, "API Error: part k of n (lines A–B): not sent:
    // ..." for a part.
    if (text.starts_with("API Error: not sent: ") ||
        (text.starts_with("API Error: part ") && text.find("): not sent: ") != text.npos)) {
        return FileOutcome::HeldBack;
    }
    return FileOutcome::Failed;
}

void report(const json& report, std::initializer_list<ReportSink*> sinks) {
    if (!report.is_array()) {
        return;
    }
    for (const json& entry : report) {
        const ReviewedFile file{entry, {}, outcomeOf(entry)};
        // The sinks see one entry in list order before any of them gets the next.
        for (ReportSink* sink : sinks) {
            sink->add(file);
        }
    }
}

RunTally tally(const json& whole, IssueFilter filter) {
    RunTally counted(std::move(filter));
    report(whole, {&counted});
    return counted;
}

int deliver(const json& whole, const std::string& folder, const std::string& uploadUrl,
            const std::string& authToken) {
    const std::unique_ptr<ReportSink> delivery = makeReportDelivery(folder, uploadUrl, authToken);
    report(whole, {delivery.get()});
    // report() leaves finish() out, so it is called here, before the exit status is asked for.
    delivery->finish(RunSummary{});
    return exitCode(delivery->exitStatus());
}

std::string sarifLog(const json& whole, const std::string& folder,
                     const std::string& absoluteFolder, const RunSummary& summary,
                     const std::string& toolVersion, const IssueFilter& filter) {
    SarifSink sink("", folder, absoluteFolder, toolVersion, filter);
    report(whole, {&sink});
    return sink.text(summary);
}

std::string markdownSummary(const json& whole, const std::string& folder, const RunSummary& summary,
                            std::size_t maxBytes, const IssueFilter& filter) {
    MarkdownSink sink("", folder, maxBytes, filter);
    report(whole, {&sink});
    return sink.text(summary);
}

std::string markdownSummary(const json& whole, const std::string& folder,
                            const RunSummary& summary) {
    return markdownSummary(whole, folder, summary, kMarkdownSummaryLimit);
}

}  // namespace feed

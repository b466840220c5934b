/*
 * Adds up the planned files in one pass, then builds the report from top to bottom as a single
 * string that the caller prints. The file list is capped, but the totals below it cover every
 * planned file. Budget remarks appear only for limits that are set and that the plan reaches or
 * exceeds.
 */
#include "report/dry_run_report.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Only a count of 1 takes the singular, so 0 gives "0 bytes".
std::string plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Zero parts stands for a file sent whole, which shows its size alone. A file of 900 bytes in 5
// parts with 2 requests gives "(900 bytes, 2 of 5 parts)".
std::string fileLine(const PlannedFile& file) {
    std::string line = "  " + file.path + " (" + plural(file.bytes, "byte", "bytes");
    if (file.parts > 0) {
        line += ", ";
        if (file.requests < file.parts) {
            line += std::to_string(file.requests) + " of ";
        }
        line += plural(file.parts, "part", "parts");
    }
    return line + ")\n";
}

}  // namespace

std::string dryRunReport(const DryRunPlan& plan, const RunSummary& summary,
                         const BudgetUse& budget) {
    const std::vector<PlannedFile>& files = plan.files();
    std::size_t inParts = 0;
    std::uint64_t requests = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t tokens = 0;
    for (const PlannedFile& file : files) {
        inParts += file.parts > 0 ? 1 : 0;
        requests += file.requests;
        sentBytes += file.sentBytes;
        tokens += file.tokens;
    }

    std::string out =
        "Dry run: no model request was made; no report, output or cache entry "
        "was written\n";
    if (!files.empty()) {
        out += "Would send:\n";
    }
    if (files.size() <= kListedFiles) {
        for (const PlannedFile& file : files) {
            out += fileLine(file);
        }
    } else {
        // Pointers are sorted instead of the files, which spares copies and leaves the plan in
        // walk order; they hold as long as `files` is not changed.
        std::vector<const PlannedFile*> largest;
        for (const PlannedFile& file : files) {
            largest.push_back(&file);
        }
        // Largest first; files of one size keep their walk order.
        std::stable_sort(
            largest.begin(), largest.end(),
            [](const PlannedFile* a, const PlannedFile* b) { return a->bytes > b->bytes; });
        std::uint64_t restBytes = 0;
        for (std::size_t i = 0; i < largest.size(); ++i) {
            if (i < kListedFiles) {
                out += fileLine(*largest[i]);
            } else {
                // The rest is summed by the bytes to send, which can differ from the file sizes
                // that decide the order.
                restBytes += largest[i]->sentBytes;
            }
        }
        // With 23 files, 20 are listed and this line says "3 more files". The subtraction cannot
        // wrap, because this branch runs only above kListedFiles.
        out += "  ... and " + plural(files.size() - kListedFiles, "more file", "more files") +
               " (" + plural(restBytes, "byte", "bytes") + " to send)\n";
    }

    out += "Files found: " + std::to_string(summary.found) + "\n";
    out += "  from the cache: " + std::to_string(summary.fromCache) + "\n";
    // Each planned file counts as whole or in parts, so the two numbers add up to the total.
    out += "  to send: " + std::to_string(files.size()) + " (" +
           std::to_string(files.size() - inParts) + " whole, " + std::to_string(inParts) +
           " in parts)\n";
    const std::size_t notSent = plan.tooLarge() + plan.empty() + plan.unreadable();
    out += "  not sent: " + std::to_string(notSent);
    if (notSent > 0) {
        out += " (" + std::to_string(plan.tooLarge()) + " too large, " +
               std::to_string(plan.empty()) + " empty, " + std::to_string(plan.unreadable()) +
               " unreadable)";
    }
    out += "\n";
    out += "Content to send: " + plural(sentBytes, "byte", "bytes") + "\n";
    out += "Estimated prompt tokens: " + std::to_string(tokens) +
           " (system prompts and content, counted as about 8 letters, 3 digits or 3 punctuation "
           "marks a token; the endpoint's own count may differ by a tenth or more)\n";
    out += "Requests: " + std::to_string(requests);
    // A plan that exactly uses up the limit still fits: with a limit of 10, 10 requests give no
    // remark and 11 do.
    if (budget.maxRequests && requests > *budget.maxRequests) {
        out += " (REVIEW_MAX_REQUESTS=" + std::to_string(*budget.maxRequests) +
               ": a run would stop after " + std::to_string(*budget.maxRequests) + ")";
    }
    out += "\n";
    // Unlike the request check, reaching the limit is enough here: with a limit of 1000, an
    // estimate of 1000 already gives the remark. The wording stays at "likely" because the token
    // count is an estimate.
    if (budget.maxTokens && tokens >= *budget.maxTokens) {
        out += "REVIEW_MAX_TOKENS=" + std::to_string(*budget.maxTokens) +
               ": a run would likely stop before every request is sent\n";
    }
    return out;
}

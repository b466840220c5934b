#include "app/report_delivery.h"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "app/atomic_file.h"
#include "http/http_client.h"

std::string reportFilePath(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + kReportFileName;
    }
    return folder + '/' + kReportFileName;
}

namespace {

// Below this many entries one thread serialises the report faster than several would.
constexpr std::size_t kEntriesPerThread = 512;
constexpr unsigned kMostThreads = 8;

// Entries [begin, end) as they stand in the pretty report: each entry's own pretty text with
// every line moved in by one level (JSON strings hold no raw line feeds, so every "\n" is a
// line break), joined by ",\n".
void serializeEntries(const json& report, std::size_t begin, std::size_t end, std::string& out) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::string entry = report[i].dump(4, ' ', false, json::error_handler_t::replace);
        out.append(4, ' ');
        for (const char c : entry) {
            out.push_back(c);
            if (c == '\n') {
                out.append(4, ' ');
            }
        }
        if (i + 1 < report.size()) {
            out.append(",\n");
        }
    }
}

}  // namespace

std::string serializeReportFile(const json& report) {
    const std::size_t count = report.is_array() ? report.size() : 0;
    const unsigned threads =
        std::min<std::size_t>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                               count / kEntriesPerThread});
    if (threads < 2) {
        return report.dump(4, ' ', false, json::error_handler_t::replace);
    }
    // A large report is serialised in slices on several threads; the bytes are the same.
    std::vector<std::string> slices(threads);
    std::vector<std::thread> workers;
    const std::size_t perSlice = (count + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * perSlice);
        const std::size_t end = std::min(count, begin + perSlice);
        workers.emplace_back(
            [&report, &slices, t, begin, end] { serializeEntries(report, begin, end, slices[t]); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::size_t size = 4;
    for (const std::string& slice : slices) {
        size += slice.size();
    }
    std::string text;
    text.reserve(size);
    text.append("[\n");
    for (const std::string& slice : slices) {
        text.append(slice);
    }
    text.append("\n]");
    return text;
}

std::string serializeUploadEnvelope(const json& report, const std::string& folder) {
    const json envelope = {{"project_path", folder}, {"report_data", report}};
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

int writeReportFile(const json& report, const std::string& folder) {
    const std::string path = reportFilePath(folder);
    const std::string text = serializeReportFile(report);
    try {
        AtomicFile file(path);
        file.write(text);
        file.commit();
    } catch (const std::system_error& error) {
        std::cerr << "Failed to write report '" << path << "': " << error.code().message() << "\n";
        return 1;
    }
    std::cout << "Analysis complete! Full report saved to '" << kReportFileName << "'.\n";
    return 0;
}

int uploadReport(const json& report, const std::string& folder, const std::string& uploadUrl,
                 const std::string& authToken) {
    HttpClient http;
    if (!authToken.empty()) {
        http.setHeader("Authorization", "Bearer " + authToken);
    }
    const std::string body = serializeUploadEnvelope(report, folder);
    if (http.post(uploadUrl, body, "application/json")) {
        std::cout << "Sent to server!\n";
        return 0;
    }
    std::cerr << "Failed to send to server!\n";
    return 1;
}

}  // namespace

int deliverReport(const json& report, const std::string& folder, const std::string& uploadUrl,
                  const std::string& authToken) {
    if (uploadUrl.empty()) {
        return writeReportFile(report, folder);
    }
    return uploadReport(report, folder, uploadUrl, authToken);
}

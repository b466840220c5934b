#include "app/report_delivery.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "http/http_client.h"
#include "base/secret_mask.h"
#include "base/utf8.h"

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
        for (std::size_t from = 0; from < entry.size();) {
            const std::size_t lineEnd = std::min(entry.find('\n', from), entry.size() - 1);
            out.append(entry, from, lineEnd + 1 - from);
            if (entry[lineEnd] == '\n') {
                out.append(4, ' ');
            }
            from = lineEnd + 1;
        }
        if (i + 1 < report.size()) {
            out.append(",\n");
        }
    }
}

}  // namespace

namespace {

// The report file's text in consecutive pieces that join to one pretty dump. A large report is
// serialised in slices on several threads; the bytes are the same.
std::vector<std::string> reportFilePieces(const json& report) {
    const std::size_t count = report.is_array() ? report.size() : 0;
    const unsigned threads =
        std::min<std::size_t>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                               count / kEntriesPerThread});
    if (threads < 2) {
        return {report.dump(4, ' ', false, json::error_handler_t::replace)};
    }
    std::vector<std::string> pieces(threads + 2);
    pieces.front() = "[\n";
    pieces.back() = "\n]";
    std::vector<std::thread> workers;
    const std::size_t perSlice = (count + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * perSlice);
        const std::size_t end = std::min(count, begin + perSlice);
        workers.emplace_back([&report, &pieces, t, begin, end] {
            serializeEntries(report, begin, end, pieces[t + 1]);
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return pieces;
}

}  // namespace

std::string serializeReportFile(const json& report) {
    std::string text;
    for (const std::string& piece : reportFilePieces(report)) {
        text.append(piece);
    }
    return text;
}

std::string serializeUploadEnvelope(const json& report, const std::string& folder) {
    const json envelope = {{"project_path", folder}, {"report_data", report}};
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::size_t kReasonBodyBytes = 200;

// Text a terminal shows as it is, on one line: line breaks and tabs become spaces; other control
// characters (escape sequences among them) and bytes that are not UTF-8 become "?".
std::string printableOnOneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        std::size_t length = 1;
        if (lead == '\n' || lead == '\r' || lead == '\t') {
            out += ' ';
        } else if (lead < 0x20 || lead == 0x7F) {
            out += '?';
        } else if (lead < 0x80) {
            out += text.front();
        } else if ((length = utf8SequenceLength(text)) == 0) {
            length = 1;
            out += '?';
        } else if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            out += '?';  // C1 control characters
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

// At most `limit` bytes of well-formed UTF-8 text, cut before a character, blanks at both ends
// dropped.
std::string startOf(std::string text, std::size_t limit) {
    const std::size_t first = text.find_first_not_of(' ');
    text.erase(0, first == std::string::npos ? text.size() : first);
    if (text.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

int writeReportFile(const json& report, const std::string& folder) {
    const std::string path = reportFilePath(folder);
    // Written piece by piece: the text is never held twice.
    const std::vector<std::string> pieces = reportFilePieces(report);
    try {
        AtomicFile file(path);
        for (const std::string& piece : pieces) {
            file.write(piece);
        }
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
    const std::string reason =
        uploadFailureReason(http.statusCode(), http.responseBody(), http.lastError(), authToken);
    std::cerr << "Failed to send to server!\n" + reason + "\n";
    return 1;
}

}  // namespace

std::string uploadFailureReason(long status, std::string_view body, std::string_view transportError,
                                std::string_view token) {
    if (!transportError.empty() || status == 0) {
        const std::string text = printableOnOneLine(maskSecret(std::string(transportError), token));
        return text.empty() ? "Upload failed" : "Upload failed: " + text;
    }
    // The secret is masked in the raw bytes and again once they are printable, so that neither
    // form of it survives; the cut comes last, so no part of it is left at the end either.
    std::string text = printableOnOneLine(maskSecret(std::string(body), token));
    text = maskSecret(std::move(text), printableOnOneLine(token));
    text = startOf(std::move(text), kReasonBodyBytes);
    const std::string head = "Upload answered HTTP " + std::to_string(status);
    return text.empty() ? head : head + ": " + text;
}

int deliverReport(const json& report, const std::string& folder, const std::string& uploadUrl,
                  const std::string& authToken) {
    if (uploadUrl.empty()) {
        return writeReportFile(report, folder);
    }
    return uploadReport(report, folder, uploadUrl, authToken);
}

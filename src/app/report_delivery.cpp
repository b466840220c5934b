/*
 * Delivers the report either into a file in the reviewed folder or as one JSON body posted to a
 * server; makeReportDelivery picks between them by whether an upload URL is given. The upload sink
 * collects entries in a temporary file through add() and sends it in finish(), so nothing goes out
 * before the report is complete. A failure to write that file is remembered rather than thrown,
 * and finish() turns it into a message and a failure status. Text from the server is masked, made
 * printable and shortened before it is shown.
 */
#include "app/report_delivery.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "base/secret_mask.h"
#include "base/spill_file.h"
#include "base/utf8.h"
#include "http/http_client.h"
#include "report/json_text.h"
#include "report/report_file.h"

namespace {

// Together with the separator and the closing this frames the body: for folder "src" and entries A
// and B it reads {"project_path":"src","report_data":[A,B]}. The folder is dumped as JSON so that
// quotes and backslashes in it are escaped.
std::string uploadOpening(const std::string& folder) {
    return "{\"project_path\":" + dumpReplacing(folder, -1) + ",\"report_data\":[";
}
constexpr std::string_view kUploadSeparator = ",";
constexpr std::string_view kUploadClosing = "]}";

// The upload body, written entry by entry into an anonymous temporary and sent from it by
// finish().
class UploadSink final : public ReportSink {
  public:
    UploadSink(const std::string& folder, std::string uploadUrl, std::string authToken)
        : uploadUrl(std::move(uploadUrl)), authToken(std::move(authToken)) {
        // A temporary that cannot be created or written does not stop construction; the sink then
        // exists without a body, and finish() reports why.
        try {
            body.emplace();
            body->write(uploadOpening(folder));
        } catch (const std::system_error& error) {
            fail(error);
        }
    }

    // Makes the entry's text ahead of add() without touching the sink's members; add() falls back
    // on the same compactText, so both ways give the same bytes.
    std::unique_ptr<PreparedEntry> prepare(const ReviewedFile& file) const override {
        auto prepared = std::make_unique<PreparedText>();
        prepared->text = compactText(file);
        return prepared;
    }

    bool takesDumpedReviews() const override { return true; }

    void add(const ReviewedFile& entry) override {
        // Declared outside the call because the view in text may refer to it and must stay valid
        // until the write.
        std::string own;
        const std::string_view text = preparedText(
            entry, [&entry] { return compactText(entry); }, own);
        // After an earlier failure there is nothing to append to, so the entry is dropped.
        if (!body) {
            return;
        }
        try {
            // The comma goes before each entry but the first, so none trails at the end and a
            // report without entries still closes as an empty array.
            if (entries++ > 0) {
                body->write(kUploadSeparator);
            }
            body->write(text);
        } catch (const std::system_error& error) {
            fail(error);
        }
    }

    void finish(const RunSummary&) override {
        if (body) {
            try {
                body->write(kUploadClosing);
            } catch (const std::system_error& error) {
                fail(error);
            }
        }
        // Checked again because writing the closing can itself fail; an incomplete body is never
        // sent.
        if (!body) {
            std::cerr << "Failed to send to server!\nUpload failed: " + failure + "\n";
            status = ExitStatus::Failure;
            return;
        }
        HttpClient http;
        if (!authToken.empty()) {
            http.setHeader("Authorization", "Bearer " + authToken);
        }
        // Hands out the body piece by piece from the temporary, so the report need not be held in
        // memory as a whole.
        const HttpClient::BodyReader reader = [this](std::size_t offset, char* buffer,
                                                     std::size_t size) {
            return body->readAt(offset, buffer, size);
        };
        const bool sent = http.postFrom(uploadUrl, reader, body->size(), "application/json");
        // Must come after postFrom returns, since the reader dereferences body.
        body.reset();
        if (sent) {
            std::cout << "Sent to server!\n";
            return;
        }
        const std::string reason = uploadFailureReason(http.statusCode(), http.responseBody(),
                                                       http.lastError(), authToken);
        std::cerr << "Failed to send to server!\n" + reason + "\n";
        status = ExitStatus::Failure;
    }

    ExitStatus exitStatus() const override { return status; }

  private:
    // An empty dumpedResult means the entry is dumped as it stands; otherwise the already dumped
    // review is combined with the entry.
    static std::string compactText(const ReviewedFile& file) {
        return file.dumpedResult.empty() ? dumpReplacing(file.entry, -1)
                                         : dumpWithResult(file.entry, file.dumpedResult, -1);
    }

    // Dropping the body is what marks the sink as failed. Later writes are then skipped, so the
    // first error's message is the one finish() shows.
    void fail(const std::system_error& error) {
        failure = error.code().message();
        body.reset();
    }

    std::string uploadUrl;
    std::string authToken;
    std::optional<SpillFile> body;
    std::size_t entries = 0;
    std::string failure;
    ExitStatus status = ExitStatus::Success;
};

}  // namespace

namespace {

constexpr std::size_t kReasonBodyBytes = 200;

// Text a terminal shows as it is, on one line: line breaks and tabs become spaces; other control
// characters (escape sequences among them) and bytes that are not UTF-8 become "?".
std::string printableOnOneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        // Bytes consumed in this round; it is at least 1 when the prefix is removed, so the loop
        // always ends.
        std::size_t length = 1;
        if (lead == '\n' || lead == '\r' || lead == '\t') {
            out += ' ';
        } else if (lead < 0x20 || lead == 0x7F) {
            out += '?';
        } else if (lead < 0x80) {
            out += text.front();
        } else if ((length = utf8SequenceLength(text)) == 0) {
            // A malformed sequence costs one byte only, and reading resumes at the next: byte FF
            // followed by "a" becomes "?a".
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
        // Steps back over continuation bytes: with a limit of 200 and a three-byte character
        // starting at 199, the cut moves from 200 to 199 and the character is left out whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    // Runs after the cut, which may have left a blank at the new end.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string uploadFailureReason(long status, std::string_view body, std::string_view transportError,
                                std::string_view token) {
    // Without an HTTP status there is no answer to quote, and a transport error takes precedence
    // even when a status arrived.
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
    // An answer with an empty or blank body yields the status alone, such as "Upload answered HTTP
    // 500", without a dangling colon.
    return text.empty() ? head : head + ": " + text;
}

std::unique_ptr<ReportSink> makeReportDelivery(const std::string& folder,
                                               const std::string& uploadUrl,
                                               const std::string& authToken) {
    // The token matters only for an upload and is ignored when the report goes to a file.
    if (uploadUrl.empty()) {
        return std::make_unique<ReportFileSink>(reportFilePath(folder));
    }
    return std::make_unique<UploadSink>(folder, uploadUrl, authToken);
}

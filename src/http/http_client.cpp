#include "http/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace {

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// A body longer than this is received in blocks of this size and joined at the end: growing one
// string by doubling holds the old buffer and the new one at once, up to three times the body.
constexpr std::size_t kBodyBlockBytes = std::size_t{1} << 20;

}  // namespace

HttpClient::HttpClient(long timeoutSeconds) : timeoutSeconds(timeoutSeconds) {
    // libcurl counts these calls; the process-wide state is never torn down.
    curl_global_init(CURL_GLOBAL_ALL);
    handle.reset(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("curl_easy_init() failed");
    }
}

void HttpClient::setHeader(const std::string& name, const std::string& value) {
    headers[name] = value;
}

bool HttpClient::get(const std::string& url) {
    reset();
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    return perform(url);
}

bool HttpClient::post(const std::string& url, const std::string& body,
                      const std::string& contentType) {
    return sendWithBody(url, body, contentType, nullptr);
}

bool HttpClient::put(const std::string& url, const std::string& body,
                     const std::string& contentType) {
    return sendWithBody(url, body, contentType, "PUT");
}

bool HttpClient::patch(const std::string& url, const std::string& body,
                       const std::string& contentType) {
    return sendWithBody(url, body, contentType, "PATCH");
}

bool HttpClient::del(const std::string& url, const std::string& contentType) {
    reset();
    headers["Content-Type"] = contentType;
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    return perform(url);
}

bool HttpClient::getWithBody(const std::string& url, const std::string& body,
                             const std::string& contentType) {
    return sendWithBody(url, body, contentType, "GET");
}

std::optional<std::string> HttpClient::responseHeader(std::string_view name) const {
    for (const auto& [headerName, value] : responseHeaders) {
        if (equalsIgnoringCase(headerName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void HttpClient::reset() {
    responseBody_.clear();
    if (responseBody_.capacity() > kBodyBlockBytes) {
        std::string().swap(responseBody_);  // a long earlier body is not kept for good
    }
    bodyBlocks.clear();
    receivedBytes = 0;
    lastError_.clear();
    statusCode_ = 0;
    lastResult_ = CURLE_OK;
    responseTooLarge = false;
    responseHeaders.clear();
    // Drops every option of the previous request but keeps open connections for reuse.
    curl_easy_reset(handle.get());
}

bool HttpClient::sendWithBody(const std::string& url, const std::string& body,
                              const std::string& contentType, const char* customMethod) {
    reset();
    headers["Content-Type"] = contentType;
    if (customMethod != nullptr) {
        curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, customMethod);
    }
    // libcurl does not copy the bytes; `body` outlives the synchronous transfer.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // A redirect answer (301, 302, 303) would otherwise turn the request into a GET without the
    // body, and the answer to that GET would decide the outcome.
    curl_easy_setopt(handle.get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return perform(url);
}

bool HttpClient::postFrom(const std::string& url, const BodyReader& body, std::size_t length,
                          const std::string& contentType) {
    reset();
    headers["Content-Type"] = contentType;
    StreamedBody streamed{&body, length, 0};
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_READFUNCTION, &HttpClient::readCallback);
    curl_easy_setopt(handle.get(), CURLOPT_READDATA, &streamed);
    curl_easy_setopt(handle.get(), CURLOPT_SEEKFUNCTION, &HttpClient::seekCallback);
    curl_easy_setopt(handle.get(), CURLOPT_SEEKDATA, &streamed);
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    // As for a body in memory: a redirect keeps the method and sends the body again.
    curl_easy_setopt(handle.get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return perform(url);
}

size_t HttpClient::readCallback(char* buffer, size_t size, size_t count, void* userData) {
    auto& body = *static_cast<StreamedBody*>(userData);
    const std::size_t wanted = std::min(size * count, body.length - body.offset);
    if (wanted == 0) {
        return 0;
    }
    try {
        const std::size_t read = (*body.reader)(body.offset, buffer, wanted);
        if (read == 0) {
            return CURL_READFUNC_ABORT;  // shorter than announced
        }
        body.offset += read;
        return read;
    } catch (...) {
        // No exception may cross libcurl's C frames.
        return CURL_READFUNC_ABORT;
    }
}

int HttpClient::seekCallback(void* userData, curl_off_t offset, int origin) {
    auto& body = *static_cast<StreamedBody*>(userData);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > body.length) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    body.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool HttpClient::perform(const std::string& url) {
    CURL* easy = handle.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (maxResponseBytes > 0) {
        // Refuses a declared length at once; the write callback catches a body of unknown length.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(maxResponseBytes));
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "HttpClient/1.0");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpClient::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &responseHeaders);
    if (abortFlag != nullptr) {
        if (abortFlag->load()) {
            lastResult_ = CURLE_ABORTED_BY_CALLBACK;
            lastError_ = curl_easy_strerror(lastResult_);
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpClient::progressCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, abortFlag);
    }

    HeaderList list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) {
            // On failure libcurl leaves the existing list alone; `list` still frees it.
            throw std::bad_alloc();
        }
        if (!list) {
            list.reset(head);  // the first append creates the list; later ones return its head
        }
    }

    CURLcode result;
    if (list) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
        result = curl_easy_perform(easy);
        // The handle must not keep pointing at the list once it is freed.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        list.reset();
    } else {
        result = curl_easy_perform(easy);
    }

    lastResult_ = result;
    if (result != CURLE_OK) {
        if (responseTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            lastError_ = "Response body exceeded the limit of " + std::to_string(maxResponseBytes) +
                         " bytes";
            // Release what was held, not just its length.
            std::string().swap(responseBody_);
            std::vector<std::string>().swap(bodyBlocks);
        } else {
            joinBodyBlocks();
            lastError_ = curl_easy_strerror(result);
        }
        return false;
    }
    joinBodyBlocks();
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    statusCode_ = code;
    return statusCode_ >= 200 && statusCode_ <= 299;
}

void HttpClient::joinBodyBlocks() {
    if (bodyBlocks.empty()) {
        return;
    }
    responseBody_.reserve(receivedBytes);
    for (std::string& block : bodyBlocks) {
        responseBody_ += block;
        std::string().swap(block);
    }
    bodyBlocks.clear();
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t count, void* userData) {
    const size_t bytes = size * count;
    HttpClient& client = *static_cast<HttpClient*>(userData);
    if (client.maxResponseBytes > 0 && bytes > client.maxResponseBytes - client.receivedBytes) {
        client.responseTooLarge = true;
        return 0;  // a short count ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        std::string_view rest(data, bytes);
        if (client.bodyBlocks.empty() && client.responseBody_.size() + bytes <= kBodyBlockBytes) {
            client.responseBody_.append(rest);
            rest = {};
        }
        while (!rest.empty()) {
            if (client.bodyBlocks.empty() || client.bodyBlocks.back().size() == kBodyBlockBytes) {
                client.bodyBlocks.emplace_back().reserve(kBodyBlockBytes);
            }
            std::string& block = client.bodyBlocks.back();
            const std::size_t taken = std::min(rest.size(), kBodyBlockBytes - block.size());
            block.append(rest.substr(0, taken));
            rest.remove_prefix(taken);
        }
    } catch (...) {
        // No exception may cross libcurl's C frames; a short count ends the transfer instead.
        return 0;
    }
    client.receivedBytes += bytes;
    return bytes;
}

size_t HttpClient::headerCallback(char* data, size_t size, size_t count, void* userData) {
    const size_t bytes = size * count;
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(userData);
    const std::string_view line(data, bytes);
    try {
        if (line.starts_with("HTTP/")) {
            headers.clear();  // a new response (after a redirect or a 100 Continue) begins
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                 std::string(trimmed(line.substr(colon + 1))));
        }
    } catch (...) {
        return 0;
    }
    return bytes;
}

int HttpClient::progressCallback(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl calls this about once a second while idle and more often while data flows; a
    // non-zero answer ends the transfer.
    return static_cast<const std::atomic<bool>*>(userData)->load() ? 1 : 0;
}

#include "http/http_client.h"

#include <new>
#include <stdexcept>

namespace {

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

}  // namespace

HttpClient::HttpClient() {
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

void HttpClient::reset() {
    responseBody_.clear();
    lastError_.clear();
    statusCode_ = 0;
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
    return perform(url);
}

bool HttpClient::perform(const std::string& url) {
    CURL* easy = handle.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &responseBody_);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "HttpClient/1.0");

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

    if (result != CURLE_OK) {
        lastError_ = curl_easy_strerror(result);
        return false;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    statusCode_ = code;
    return statusCode_ >= 200 && statusCode_ <= 299;
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t count, void* userData) {
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(userData)->append(data, bytes);
    } catch (...) {
        // No exception may cross libcurl's C frames; a short count ends the transfer instead.
        return 0;
    }
    return bytes;
}

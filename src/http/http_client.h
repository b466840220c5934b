#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

// A small synchronous HTTP client over one libcurl easy handle, reused for every request so that
// connections stay open between requests. A request returns true exactly when the transfer
// completed with a 2xx status; the body, libcurl's error text and the status of the last
// exchange stay in the object. Headers persist across requests until replaced. Redirects are
// followed, at most kMaxRedirects of them per request: one more is a transport failure
// (CURLE_TOO_MANY_REDIRECTS), so an address that sends a client back to itself costs a bounded
// number of requests.
class HttpClient {
  public:
    static constexpr long kMaxRedirects = 10;

    // Throws std::runtime_error("curl_easy_init() failed") when no handle can be created.
    // `timeoutSeconds` limits each whole exchange.
    explicit HttpClient(long timeoutSeconds = 30);
    ~HttpClient() = default;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sets a header for every following request, replacing an earlier value of that name.
    void setHeader(const std::string& name, const std::string& value);
    // While `*flag` is true no transfer runs: one in progress ends within a fraction of a
    // second, and the request returns false with lastResult() CURLE_ABORTED_BY_CALLBACK. The
    // flag must outlive the client; nullptr removes it.
    void setAbortFlag(const std::atomic<bool>* flag) { abortFlag = flag; }
    // Largest response body accepted; 0, the default, means no limit. A longer body ends the
    // transfer: the request returns false, lastError() says the body exceeded the limit and
    // responseBody() is empty, so no more than the limit is ever held.
    void setMaxResponseBytes(std::size_t limit) { maxResponseBytes = limit; }

    bool get(const std::string& url);
    // The body-carrying requests also set the "Content-Type" header, which then persists.
    bool post(const std::string& url, const std::string& body, const std::string& contentType);
    bool put(const std::string& url, const std::string& body, const std::string& contentType);
    bool patch(const std::string& url, const std::string& body, const std::string& contentType);
    // Reads `length` bytes of body at a given offset into a buffer; returns how many it read.
    // May throw; the transfer then fails.
    using BodyReader =
        std::function<std::size_t(std::size_t offset, char* buffer, std::size_t size)>;
    // A POST whose body of `length` bytes is read piece by piece as it is sent (again from the
    // start when a redirect or a retry asks for it), never held whole.
    bool postFrom(const std::string& url, const BodyReader& body, std::size_t length,
                  const std::string& contentType);
    bool del(const std::string& url, const std::string& contentType);
    bool getWithBody(const std::string& url, const std::string& body,
                     const std::string& contentType);

    // Body of the last response, as received, whatever its status (empty after a body over the
    // limit).
    const std::string& responseBody() const { return responseBody_; }
    // Hands the body of the last response over, leaving none: a long body is then not kept
    // until the next request.
    std::string takeResponseBody() { return std::exchange(responseBody_, std::string()); }
    // libcurl's text for the last transport failure; empty when the transfer completed.
    const std::string& lastError() const { return lastError_; }
    // Status of the last completed transfer; 0 before any request and after a transport failure.
    long statusCode() const { return statusCode_; }
    // libcurl's result code of the last transfer; CURLE_OK when it completed.
    CURLcode lastResult() const { return lastResult_; }
    // The first value of a header of the last response (the final one, after redirects), the
    // name compared without regard to letter case, surrounding blanks trimmed.
    std::optional<std::string> responseHeader(std::string_view name) const;

  private:
    struct EasyHandleDeleter {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };

    void reset();
    bool sendWithBody(const std::string& url, const std::string& body,
                      const std::string& contentType, const char* customMethod);
    bool perform(const std::string& url);
    void joinBodyBlocks();
    struct StreamedBody {
        const BodyReader* reader = nullptr;
        std::size_t length = 0;
        std::size_t offset = 0;
    };
    static size_t readCallback(char* buffer, size_t size, size_t count, void* userData);
    static int seekCallback(void* userData, curl_off_t offset, int origin);
    static size_t writeCallback(char* data, size_t size, size_t count, void* userData);
    static size_t headerCallback(char* data, size_t size, size_t count, void* userData);
    static int progressCallback(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::unique_ptr<CURL, EasyHandleDeleter> handle;
    std::map<std::string, std::string> headers;
    std::string responseBody_;
    std::string lastError_;
    long statusCode_ = 0;
    CURLcode lastResult_ = CURLE_OK;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    const std::atomic<bool>* abortFlag = nullptr;
    std::size_t maxResponseBytes = 0;
    bool responseTooLarge = false;  // the write callback refused the body of this transfer
    // A long body arrives in blocks beside responseBody_ and is joined once the transfer ends.
    std::vector<std::string> bodyBlocks;
    std::size_t receivedBytes = 0;
    const long timeoutSeconds;
};

#include "ai/base_url.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// "scheme://" with a scheme of a letter and then letters, digits, "+", "-" or ".".
bool hasScheme(const std::string& url) {
    const std::size_t end = url.find("://");
    if (end == std::string::npos || end == 0) {
        return false;
    }
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> baseUrlProblem(const std::string& baseUrl) {
    if (!hasScheme(baseUrl)) {
        return "it has no scheme (such as https://)";
    }
    // "http://host:8080" names a server, not where its API lies; libcurl would only complain of
    // the port once "chat/completions" is appended.
    const std::size_t authority = baseUrl.find("://") + 3;
    const std::size_t end = std::min(baseUrl.find_first_of("/?#", authority), baseUrl.size());
    if (end > authority && (end == baseUrl.size() || baseUrl[end] != '/')) {
        return "it has no path; the base URL ends in \"/\" (for example http://host:8080/v1/)";
    }
    const std::unique_ptr<CURLU, UrlHandleDeleter> url(curl_url());
    if (!url) {
        return "libcurl could not check it";
    }
    if (const CURLUcode result = curl_url_set(url.get(), CURLUPART_URL, baseUrl.c_str(), 0);
        result != CURLUE_OK) {
        return std::string("libcurl cannot parse it (") + curl_url_strerror(result) + ")";
    }
    // What is requested, too: a base URL such as "http://host:8080" without its final "/" turns
    // into a port of "8080chat".
    const std::string requested = baseUrl + "chat/completions";
    if (const CURLUcode result = curl_url_set(url.get(), CURLUPART_URL, requested.c_str(), 0);
        result != CURLUE_OK) {
        return std::string("libcurl cannot parse it followed by \"chat/completions\" (") +
               curl_url_strerror(result) + ")";
    }
    return std::nullopt;
}

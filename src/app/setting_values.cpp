/*
 * Turns the text of settings into checked values. The parsers either return a value or throw
 * SettingError quoting the refused text, while baseUrlProblem hands back the reason and leaves the
 * throwing to its caller. Empty text means "not set" to the severity, shard and filter parsers,
 * but the integer parser refuses it, so callers with an optional number must test for empty first.
 * The functions keep no state between calls; parseFilterMode also needs the base, which has to be
 * settled before it is called.
 */
#include "app/setting_values.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace {

// Lets a unique_ptr own the CURLU handle, so every return of baseUrlProblem after its creation
// frees it.
struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// "scheme://" with a scheme of a letter and then letters, digits, "+", "-" or ".".
bool hasScheme(const std::string& url) {
    const std::size_t end = url.find("://");
    // "://host" has the separator at 0 and so an empty scheme.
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

// A whole number of 1 to 4 digits, or nothing.
std::optional<int> smallNumber(std::string_view digits) {
    // Four digits keep the sum below at 9999 or less, so it cannot overflow an int. Leading zeros
    // are accepted and count as digits.
    if (digits.empty() || digits.size() > 4) {
        return std::nullopt;
    }
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

long parseBoundedInteger(const std::string& name, const std::string& value, long min, long max) {
    // Digits only, an optional leading minus: no spaces, no plus sign, no trailing text.
    bool wellFormed = !value.empty() && value.size() <= 19;
    // The loop stops at the first bad character. A minus counts only at index 0 with something
    // after it, so "-5" passes while "-" and "5-3" fail.
    for (std::size_t i = 0; wellFormed && i < value.size(); ++i) {
        const char c = value[i];
        wellFormed = (c >= '0' && c <= '9') || (i == 0 && c == '-' && value.size() > 1);
    }
    if (wellFormed) {
        // strtol reports overflow through errno but never clears it, so an old error would
        // otherwise refuse a good number. Nineteen nines pass the length check and are caught
        // here.
        errno = 0;
        const long parsed = std::strtol(value.c_str(), nullptr, 10);
        if (errno == 0 && parsed >= min && parsed <= max) {
            return parsed;
        }
    }
    throw SettingError("Invalid " + name + ": '" + value + "' (expected an integer from " +
                       std::to_string(min) + " to " + std::to_string(max) + ")");
}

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
    // The scheme check above makes this an absolute URL, so it replaces the one already in the
    // handle instead of being resolved against it.
    if (const CURLUcode result = curl_url_set(url.get(), CURLUPART_URL, requested.c_str(), 0);
        result != CURLUE_OK) {
        return std::string("libcurl cannot parse it followed by \"chat/completions\" (") +
               curl_url_strerror(result) + ")";
    }
    return std::nullopt;
}

std::optional<Severity> parseFailOn(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    if (const std::optional<Severity> severity = namedSeverity(value)) {
        return severity;
    }
    throw SettingError("Invalid REVIEW_FAIL_ON: '" + value +
                       "' (expected critical, high, medium or low)");
}

std::optional<Shard> parseShard(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    const std::string_view text(value);
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        // Splits at the first slash only: "2/8" gives 2 and 8, while in "1/2/3" the second part is
        // "2/3", which smallNumber refuses for its slash. "/4" fails on its empty index.
        const std::optional<int> index = smallNumber(text.substr(0, slash));
        const std::optional<int> count = smallNumber(text.substr(slash + 1));
        if (index && count && *index >= 1 && *index <= *count && *count <= kMaxShardCount) {
            return Shard{*index, *count};
        }
    }
    throw SettingError("Invalid REVIEW_SHARD: '" + value + "' (expected i/n with 1 <= i <= n <= " +
                       std::to_string(kMaxShardCount) + ")");
}

FilterMode parseFilterMode(const std::string& value, const std::string& base) {
    if (value.empty()) {
        return base.empty() ? FilterMode::NoFilter : FilterMode::Added;
    }
    for (FilterMode mode :
         {FilterMode::Added, FilterMode::DiffContext, FilterMode::File, FilterMode::NoFilter}) {
        if (value != filterModeName(mode)) {
            continue;
        }
        // Tested only once the mode is known, so a misspelt mode gets the list of words below and
        // not the message about the base.
        if (mode != FilterMode::NoFilter && base.empty()) {
            throw SettingError("Invalid REVIEW_FILTER: '" + value +
                               "' needs REVIEW_BASE (without it only nofilter applies)");
        }
        return mode;
    }
    throw SettingError("Invalid REVIEW_FILTER: '" + value +
                       "' (expected added, diff_context, file or nofilter)");
}

bool parseLargeFiles(const std::string& value) {
    if (value != "skip" && value != "split") {
        throw SettingError("Invalid REVIEW_LARGE_FILES: '" + value + "' (expected skip or split)");
    }
    return value == "split";
}

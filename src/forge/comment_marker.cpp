/*
 * Writes fingerprints into hidden comment markers and reads them back, with one pair of constants
 * serving both directions. Changing those texts would make comments already posted unrecognisable.
 */
#include "forge/comment_marker.h"

#include <algorithm>

namespace {

constexpr std::string_view kIssueMarkerOpening = "<!-- reviewer:issue ";
constexpr std::string_view kMarkerClosing = " -->";

// 32 hexadecimal digits, ":" and a decimal occurrence from 1.
bool isFingerprint(std::string_view text) {
    // The least length is 34, as in 32 digits and ":1", so `occurrence` has a first character to
    // look at. "0" and "01" are refused, and nine digits at most keep the number within 32 bits.
    constexpr std::size_t kDigestLength = 32;
    if (text.size() < kDigestLength + 2 || text[kDigestLength] != ':') {
        return false;
    }
    const std::string_view digest = text.substr(0, kDigestLength);
    const std::string_view occurrence = text.substr(kDigestLength + 1);
    const bool hex = std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    const bool decimal = occurrence.size() <= 9 && occurrence.front() != '0' &&
                         std::all_of(occurrence.begin(), occurrence.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
    return hex && decimal;
}

}  // namespace

std::string fingerprintMarker(std::string_view fingerprint) {
    return std::string(kIssueMarkerOpening) + std::string(fingerprint) +
           std::string(kMarkerClosing);
}

std::optional<std::string> fingerprintInComment(std::string_view body) {
    const std::size_t opening = body.rfind(kIssueMarkerOpening);
    if (opening == std::string_view::npos) {
        return std::nullopt;
    }
    // The closing is sought only after the opening: a marker at 100 has its fingerprint from 120,
    // and one of 34 characters ends at 154.
    const std::size_t start = opening + kIssueMarkerOpening.size();
    const std::size_t end = body.find(kMarkerClosing, start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view fingerprint = body.substr(start, end - start);
    if (!isFingerprint(fingerprint)) {
        return std::nullopt;
    }
    return std::string(fingerprint);
}

// A marker further down, as in a quoted comment, does not count.
bool isSummaryComment(std::string_view body) {
    return body.starts_with(kSummaryMarker);
}

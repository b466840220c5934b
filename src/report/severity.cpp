/*
 * Turns severity text into the enum and the enum back into names, and ranks severities for the
 * gate. Text from a review is trimmed, lower-cased and compared with the same lower-case names
 * that severityName returns, so both directions share one spelling. Whatever matches no name ends
 * as Unknown instead of an error.
 */
#include "report/severity.h"

namespace {

// Both tables are indexed by the enumerator's value, so their entries must stay in the order of
// Severity.
constexpr std::string_view kNames[] = {"critical", "high", "medium", "low", "unknown"};
constexpr std::string_view kTitles[] = {"Critical", "High", "Medium", "Low", "Unknown"};

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through.
std::string lowerCase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: for " high\n" they are 1 and 4, which gives 4
    // characters.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string_view severityName(Severity severity) {
    return kNames[static_cast<std::size_t>(severity)];
}

std::string_view severityTitle(Severity severity) {
    return kTitles[static_cast<std::size_t>(severity)];
}

std::optional<Severity> namedSeverity(std::string_view text) {
    const std::string lowered = lowerCase(text);
    for (Severity severity : kAllSeverities) {
        // Unknown is one of kAllSeverities, so it is skipped here to keep the text "unknown" from
        // matching.
        if (severity != Severity::Unknown && lowered == severityName(severity)) {
            return severity;
        }
    }
    return std::nullopt;
}

Severity normalizeSeverity(const json& severityMember) {
    if (!severityMember.is_string()) {
        return Severity::Unknown;
    }
    const std::string& text = severityMember.get_ref<const std::string&>();
    return namedSeverity(trimBlanks(text)).value_or(Severity::Unknown);
}

Severity severityOfText(std::string_view text) {
    return namedSeverity(trimBlanks(text)).value_or(Severity::Unknown);
}

int gateRank(Severity severity) {
    switch (severity) {
        case Severity::Critical:
            return 3;
        case Severity::High:
            return 2;
        case Severity::Medium:
        case Severity::Unknown:
            return 1;
        case Severity::Low:
            return 0;
    }
    // Reached only by a value that is no enumerator; it ranks like Unknown.
    return 1;
}

std::size_t SeverityCounts::total() const {
    std::size_t sum = 0;
    for (std::size_t count : counts) {
        sum += count;
    }
    return sum;
}

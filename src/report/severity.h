#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The severity of one issue in a review, most severe first. Unknown stands for a severity that is
// missing, not a string, or none of the four names; it ranks with Medium.
enum class Severity { Critical, High, Medium, Low, Unknown };

inline constexpr std::array<Severity, 5> kAllSeverities = {
    Severity::Critical, Severity::High, Severity::Medium, Severity::Low, Severity::Unknown};

// "critical", "high", "medium", "low" or "unknown".
std::string_view severityName(Severity severity);
// The name as a heading or a table cell shows it: "Critical", "High", "Medium", "Low" or
// "Unknown".
std::string_view severityTitle(Severity severity);

// One of the four named severities, letter case ignored ("High", "LOW"); nothing for any other
// text, "unknown" included.
std::optional<Severity> namedSeverity(std::string_view text);

// The severity an issue's "severity" member stands for: one of the four names in any letter
// case, with surrounding blanks ignored; anything else (missing, null, a number, "severe") is
// Unknown.
Severity normalizeSeverity(const json& severityMember);
// The same for a "severity" member that is the string `text`.
Severity severityOfText(std::string_view text);

// The rank the gate compares: Low 0, Medium and Unknown 1, High 2, Critical 3.
int gateRank(Severity severity);

// How many issues of each severity the reviews of a run hold (error entries hold none).
struct SeverityCounts {
    std::array<std::size_t, kAllSeverities.size()> counts{};

    std::size_t operator[](Severity severity) const {
        return counts[static_cast<std::size_t>(severity)];
    }
    std::size_t total() const;
};

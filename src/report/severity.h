#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/exit_status.h"
#include "report/issue_filter.h"

using json = nlohmann::json;

// The severity of one issue in a review, most severe first. Unknown stands for a severity that is
// missing, not a string, or none of the four names; it ranks with Medium.
enum class Severity { Critical, High, Medium, Low, Unknown };

inline constexpr std::array<Severity, 5> kAllSeverities = {
    Severity::Critical, Severity::High, Severity::Medium, Severity::Low, Severity::Unknown};

// "critical", "high", "medium", "low" or "unknown".
std::string_view severityName(Severity severity);

// The severity an issue's "severity" member stands for: one of the four names in any letter
// case, with surrounding blanks ignored; anything else (missing, null, a number, "severe") is
// Unknown.
Severity normalizeSeverity(const json& severityMember);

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

// The number of the counted issues whose gate rank is at least the threshold's.
std::size_t countGateIssues(const SeverityCounts& counts, Severity threshold);

// The severity gate of a run whose report was delivered, over the issue counts of its reviews:
// without a threshold, or when no issue reaches it, returns 0; otherwise writes one line to `err`
// ("Severity gate: 3 issues of severity high or worse (REVIEW_FAIL_ON=high)") and returns 2.
ExitStatus applySeverityGate(const SeverityCounts& counts, std::optional<Severity> failOn,
                             std::ostream& err);

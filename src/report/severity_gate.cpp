/*
 * Decides from a run's issue counts whether the gate trips. applySeverityGate gets its number from
 * countGateIssues and writes to `err` only when that number is not zero.
 */
#include "report/severity_gate.h"

std::size_t countGateIssues(const SeverityCounts& counts, Severity threshold) {
    std::size_t atOrAbove = 0;
    for (Severity severity : kAllSeverities) {
        // Ranks are compared because enum order puts Unknown after Low: a threshold of Medium
        // counts Unknown too, one of High does not.
        if (gateRank(severity) >= gateRank(threshold)) {
            atOrAbove += counts[severity];
        }
    }
    return atOrAbove;
}

ExitStatus applySeverityGate(const SeverityCounts& counts, std::optional<Severity> failOn,
                             std::ostream& err) {
    if (!failOn) {
        return ExitStatus::Success;
    }
    const std::size_t count = countGateIssues(counts, *failOn);
    if (count == 0) {
        return ExitStatus::Success;
    }
    const std::string_view name = severityName(*failOn);
    err << "Severity gate: " << count << (count == 1 ? " issue" : " issues") << " of severity "
        << name << " or worse (REVIEW_FAIL_ON=" << name << ")\n";
    return ExitStatus::GateTripped;
}

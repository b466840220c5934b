/*
 * Hashes path, rule and description into an issue's identity and numbers the repeats, so the
 * numbers depend on the order of the calls.
 */
#include "report/issue_fingerprint.h"

#include "base/md5.h"

std::string_view issueRuleId(Severity severity) {
    switch (severity) {
        case Severity::Critical:
            return "review/critical";
        case Severity::High:
            return "review/high";
        case Severity::Medium:
            return "review/medium";
        case Severity::Low:
            return "review/low";
        case Severity::Unknown:
            break;
    }
    return "review/unknown";
}

std::string IssueFingerprints::next(Severity severity, std::string_view description) {
    std::string identity = path;
    // The zero bytes mark where path, rule and description meet, so shifted boundaries hash
    // differently.
    identity.append(1, '\0').append(issueRuleId(severity)).append(1, '\0').append(description);
    const std::string digest = md5Hex(identity);
    // A new digest starts at 0, so the first issue gets ":1" and its repeat ":2".
    const std::size_t occurrence = ++occurrences[digest];
    return digest + ":" + std::to_string(occurrence);
}

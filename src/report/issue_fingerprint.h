#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "report/severity.h"

// The rule of the SARIF log an issue of this severity falls under: "review/critical" ...
// "review/low", and "review/unknown" for a missing or unrecognised severity.
std::string_view issueRuleId(Severity severity);

// The identities of one file's issues, as the SARIF log's partial fingerprint
// "reviewFingerprint/v1" carries them and as the comments on a pull request remember them: the
// MD5 of the file's path below the reviewed folder, the rule and the description (not the line,
// so that an issue keeps its identity when code moves), then ":" and the occurrence of that
// combination in the file, from 1. One counter per file, fed the file's issues in report order.
class IssueFingerprints {
  public:
    explicit IssueFingerprints(std::string pathBelowFolder) : path(std::move(pathBelowFolder)) {}

    std::string next(Severity severity, std::string_view description);

  private:
    std::string path;
    std::map<std::string, std::size_t> occurrences;
};

// The key of the partial fingerprint in the SARIF log.
inline constexpr const char* kIssueFingerprintKey = "reviewFingerprint/v1";

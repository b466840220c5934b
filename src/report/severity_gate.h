#pragma once

#include <cstddef>
#include <optional>
#include <ostream>

#include "base/exit_status.h"
#include "report/severity.h"

// The number of the counted issues whose gate rank is at least the threshold's.
std::size_t countGateIssues(const SeverityCounts& counts, Severity threshold);

// The severity gate of a run whose report was delivered, over the issue counts of its reviews:
// without a threshold, or when no issue reaches it, returns Success; otherwise writes one line to
// `err`
// ("Severity gate: 3 issues of severity high or worse (REVIEW_FAIL_ON=high)") and returns
// GateTripped.
ExitStatus applySeverityGate(const SeverityCounts& counts, std::optional<Severity> failOn,
                             std::ostream& err);

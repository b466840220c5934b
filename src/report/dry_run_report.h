#pragma once

#include <cstddef>
#include <string>

#include "review/dry_run_plan.h"
#include "review/request_budget.h"
#include "review/run_stats.h"

// The closing block of a dry run, one "\n"-ended line after another: the files that would be
// sent with their size and parts (in walk order; the kListedFiles largest when there are more,
// then the count of the rest), the files found, from the cache, to send and not sent, the bytes
// to send, the estimated prompt tokens and the requests, and what a set budget would do.
std::string dryRunReport(const DryRunPlan& plan, const RunSummary& summary,
                         const BudgetUse& budget);

inline constexpr std::size_t kListedFiles = 20;

/*
 * Gathers planned requests from the workers under one mutex and holds them by path until add()
 * receives the file's entry. That entry moves the record to the planned list or, without a record,
 * may raise one of the counters, so a file's records must be made before its entry arrives.
 */
#include "review/dry_run_plan.h"

#include <utility>

bool DryRunPlan::planRequest(const std::string& key, const std::string& path, std::size_t sentBytes,
                             std::uint64_t tokens) {
    const std::lock_guard lock(mutex);
    // A repeated key returns before it touches the file's record: of three parts with one repeat,
    // requests ends at 2.
    if (!keys.insert(key).second) {
        return false;
    }
    PlannedFile& file = pending[path];
    file.path = path;
    ++file.requests;
    file.sentBytes += sentBytes;
    file.tokens += tokens;
    return true;
}

void DryRunPlan::noteParts(const std::string& path, std::size_t bytes, std::size_t parts) {
    const std::lock_guard lock(mutex);
    PlannedFile& file = pending[path];
    file.bytes = bytes;
    file.parts = parts;
}

void DryRunPlan::noteEmpty(const std::string& path) {
    const std::lock_guard lock(mutex);
    emptyFiles.insert(path);
}

void DryRunPlan::add(const ReviewedFile& file) {
    const std::string path = file.entry.value("file", std::string());
    const std::lock_guard lock(mutex);
    if (const auto found = pending.find(path); found != pending.end()) {
        // noteParts() alone can have made the record, when none of the parts needed a new request;
        // such a file is not listed.
        if (found->second.requests > 0) {
            if (found->second.parts == 0) {
                found->second.bytes = found->second.sentBytes;
            }
            planned.push_back(std::move(found->second));
        }
        pending.erase(found);
        return;
    }
    if (file.outcome == FileOutcome::TooLarge) {
        ++tooLargeCount;
    } else if (file.outcome == FileOutcome::NotRead) {
        // erase() returns 1 when noteEmpty() named the path, so this picks the counter and drops
        // the mark in one step.
        ++(emptyFiles.erase(path) > 0 ? emptyCount : unreadableCount);
    }
}

#pragma once

#include <functional>
#include <string>

// What a function run in a forked child left behind.
struct UnprivilegedResult {
    bool skipped = false;  // the child could not drop its privileges (see `skipReason`)
    std::string skipReason;
    int exitCode = -1;  // the function's return value; -1 when the child did not exit normally
    std::string out;    // everything the child wrote to standard output
    std::string err;    // everything the child wrote to standard error
};

// Exit code with which `body` may say that it cannot run its check as the unprivileged user (for
// instance because the test tree is not reachable for it); the result is then `skipped`.
inline constexpr int kUnprivilegedSkip = 77;

// Runs `body` in a forked child whose standard output and standard error are collected, so that
// file permissions apply to it: when the test process runs as root, the child first switches to
// the unprivileged uid and gid 65534. The child's exit code is `body`'s return value; an exception
// escaping `body` is written to the child's standard error and gives exit code 70. `body` must not
// use test assertions: they would fail in the child only. Files the child must reach have to be
// accessible to other users.
UnprivilegedResult runUnprivileged(const std::function<int()>& body);

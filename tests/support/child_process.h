#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a finished child process left behind.
struct ChildResult {
    int exitStatus = -1;  // exit code, or -1 when the child was killed by a signal
    int signal = 0;       // the signal that ended it, if any
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    // Peak resident set size as the kernel reports it. It carries over the size the forking test
    // process had, so it is the child's own peak only when the test process is small.
    long peakRssKiB = 0;
    // Set when the child was killed for running past its time or memory limit.
    bool overTime = false;
    bool overMemory = false;
};

// How to start a child process.
struct ChildOptions {
    std::vector<std::string> args;                          // argv[1..]; argv[0] is the program
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    bool clearReviewerEnv = true;      // unset the seven settings unless `env` names them
    std::string workingDirectory;      // empty: the test's own
    std::optional<unsigned> runAsUid;  // switch to this uid and gid before exec (needs root)
    int timeoutSeconds = 120;          // the child is killed after this long
    // The child is killed once its peak resident size, or that of a child of its own, passes
    // this many KiB (2 GiB unless set); 0: no limit. Watched through /proc rather than set with
    // RLIMIT_AS, since a sanitizer build reserves terabytes of address space it never touches.
    long memoryLimitKiB = 2L * 1024 * 1024;
    // Told the child's process id once it runs (to send it a signal later, say).
    std::function<void(int pid)> onStarted;
    // When set, standard output is read up to this many lines (0: none at all) and then closed,
    // as `head -n` does; the result keeps those lines, and `onOutputClosed` is called right
    // after the close.
    std::optional<std::size_t> closeOutputAfterLines;
    std::function<void()> onOutputClosed;
};

// The environment a child started with `options` gets: ours, less the reviewer's settings unless
// asked to keep them, with `options.env` applied; as "NAME=value" texts.
std::vector<std::string> childEnvironment(const ChildOptions& options);

// The peak resident size in KiB of process `pid` since it last started a program (VmHWM), or
// -1 when it cannot be read.
long peakResidentKiB(int pid);

// Runs `program` to completion and collects its output and exit status.
ChildResult runChild(const std::string& program, const ChildOptions& options);

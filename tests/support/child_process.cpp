/*
 * Starts a program with a chosen environment, drains its two output streams while watching a time
 * and a memory limit, and reports how it ended. runChild builds the argument and environment texts
 * before it forks, so the child only sets up descriptors, folder and user before execve. The
 * parent then polls both pipes until each is finished, killing the child if it passes a limit, and
 * reaps it last with wait4, which also supplies the resource usage.
 */
#include "support/child_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every setting the reviewer reads, so that none leaks in from the developer's environment.
constexpr std::array kReviewerSettings = {
    "DATA_PATH",         "DATA_UPLOAD_URL",   "DATA_AUTH_TOKEN", "DATA_CACHE_PATH",
    "OPENAI_API_KEY",    "OPENAI_API_URL",    "OPENAI_MODEL",    "REVIEW_JOBS",
    "OPENAI_TIMEOUT",    "OPENAI_RETRIES",    "OPENAI_THINKING", "OPENAI_RESPONSE_FORMAT",
    "OPENAI_MAX_TOKENS", "OPENAI_REPAIR",     "REVIEW_SARIF",    "REVIEW_MARKDOWN",
    "REVIEW_FAIL_ON",    "REVIEW_GITIGNORE",  "REVIEW_EXCLUDE",  "REVIEW_MAX_BYTES",
    "REVIEW_SHARD",      "REVIEW_STAT_INDEX", "NO_COLOR"};

// Both ends of a pipe, each closed once.
class Pipe {
  public:
    Pipe() {
        // O_CLOEXEC keeps these descriptors out of any program that is executed. A stray copy of a
        // write end in another process would hold back the end of file that runChild waits for.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeRead() { closeOne(fds[0]); }
    void closeWrite() { closeOne(fds[1]); }

  private:
    // Setting the descriptor to -1 lets the destructor run after an explicit close without closing
    // a number that may since have been reused.
    static void closeOne(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int fds[2] = {-1, -1};
};

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the forked child: only async-signal-safe calls, since the test process has threads.
[[noreturn]] void execChild(const char* program, char* const* argv, char* const* envp,
                            const char* workingDirectory, const std::optional<unsigned>& uid,
                            int outFd, int errFd) {
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // original pipe ends close.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
    }
    if (workingDirectory != nullptr && chdir(workingDirectory) != 0) {
        _exit(126);
    }
    // Groups go first and the uid last, because after setuid the process no longer has the right
    // to change its groups. The uid's number serves as gid too.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) {
        _exit(125);
    }
    execve(program, argv, envp);
    // Reached only when execve fails. The caller sees 127 as the exit status, as it sees 126 for
    // the folder and 125 for the user. _exit skips the exit handlers and stream buffers copied
    // from the parent.
    _exit(127);
}

// The length of the first `lines` lines of `text`, or npos while it holds fewer.
std::size_t endOfLines(const std::string& text, std::size_t lines) {
    std::size_t end = 0;
    for (std::size_t seen = 0; seen < lines; ++seen) {
        const std::size_t feed = text.find('\n', end);
        if (feed == std::string::npos) {
            return std::string::npos;
        }
        end = feed + 1;
    }
    return end;
}

// The largest peak resident size of `pid` and its direct children (a launcher's program).
long largestPeakKiB(pid_t pid) {
    long largest = peakResidentKiB(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (pid_t child = 0; children >> child;) {
        largest = std::max(largest, peakResidentKiB(child));
    }
    return largest;
}

}  // namespace

long peakResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            // Skips the six characters of the label; strtol passes over the blanks and stops
            // before the unit.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The order decides who wins: inherited variables, then the clearing, then `options.env`, so a
// setting named there survives clearReviewerEnv. Splitting at the first '=' keeps later ones in
// the value: "A=b=c" gives A the value "b=c".
std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t eq = text.find('=');
        if (eq != std::string::npos) {
            variables[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    if (options.clearReviewerEnv) {
        for (const char* key : kReviewerSettings) {
            variables.erase(key);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

ChildResult runChild(const std::string& program, const ChildOptions& options) {
    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envTexts = childEnvironment(options);
    std::vector<char*> argv = pointersTo(argTexts);
    std::vector<char*> envp = pointersTo(envTexts);

    Pipe out;
    Pipe err;
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        execChild(program.c_str(), argv.data(), envp.data(),
                  options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                  options.runAsUid, out.writeEnd(), err.writeEnd());
    }
    // While the parent held a write end, read could never report end of file and the loop below
    // would not finish.
    out.closeWrite();
    err.closeWrite();
    if (options.onStarted) {
        options.onStarted(pid);
    }

    ChildResult result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool outOpen = true;
    bool errOpen = true;
    bool killed = false;
    auto nextMemoryCheck = std::chrono::steady_clock::now();
    // Closes standard output, as a reader that has seen enough lines does.
    auto leaveOutput = [&] {
        out.closeRead();
        outOpen = false;
        if (options.onOutputClosed) {
            options.onOutputClosed();
        }
    };
    // Zero lines must be handled before the loop, where the count is checked only after output has
    // arrived.
    if (options.closeOutputAfterLines == 0u) {
        leaveOutput();
    }
    char chunk[65536];
    // Both streams are drained together, so a child that fills one pipe is not stuck while the
    // parent waits on the other.
    while (outOpen || errOpen) {
        // After leaveOutput the read end is -1, an entry that poll ignores.
        pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
        // The 200 ms timeout lets the limits be checked even while the child is silent.
        const int ready = poll(fds, 2, 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // The child has not been reaped yet, so its pid cannot belong to another process. `killed`
        // ensures that only the first limit passed is recorded.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
            result.overTime = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!killed && options.memoryLimitKiB > 0 && now >= nextMemoryCheck &&
            largestPeakKiB(pid) > options.memoryLimitKiB) {
            kill(pid, SIGKILL);
            killed = true;
            result.overMemory = true;
        }
        // Spaces the /proc reads at least 50 ms apart, since steady output makes poll return at
        // once.
        if (now >= nextMemoryCheck) {
            nextMemoryCheck = now + std::chrono::milliseconds(50);
        }
        if (ready <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            if (!open || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                open = false;
            } else {
                (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
            }
            if (i == 0 && open && options.closeOutputAfterLines) {
                // A chunk may run past the wanted line, so the surplus is cut off before the pipe
                // is closed.
                const std::size_t end = endOfLines(result.out, *options.closeOutputAfterLines);
                if (end != std::string::npos) {
                    result.out.resize(end);
                    leaveOutput();
                }
            }
        }
    }

    int status = 0;
    rusage usage{};
    // A signal handled by the test process may interrupt the wait, which is then simply repeated.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

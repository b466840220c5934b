/*
 * Forks a child to run a function and gathers its output in two temporary files whose descriptors
 * the child inherits. The child redirects its standard streams to them, gives up root if it has
 * it, runs the function and exits with its result. The parent waits first and reads the files
 * afterwards; unlike a full pipe, they do not block the child while nobody is reading.
 */
#include "support/unprivileged_child.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <system_error>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kUnprivilegedId = 65534;
constexpr int kUncaughtException = 70;
constexpr int kDropFailed = 78;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle anonymousFile() {
    FileHandle file(std::tmpfile());
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "tmpfile");
    }
    return file;
}

std::string contentOf(std::FILE* file) {
    std::string text;
    // The child's writes moved the file offset, which both processes share, so reading has to
    // restart from the beginning.
    std::rewind(file);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

[[noreturn]] void runChild(const std::function<int()>& body, int outFd, int errFd) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    if (geteuid() == 0) {
        // Groups go first: once setuid has given up root, the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
            setuid(kUnprivilegedId) != 0) {
            std::fprintf(stderr, "cannot switch to uid %u: %s\n",
                         static_cast<unsigned>(kUnprivilegedId), std::strerror(errno));
            std::fflush(stderr);
            _exit(kDropFailed);
        }
    }
    int code = kUncaughtException;
    try {
        code = body();
    } catch (const std::exception& error) {
        std::cerr << "uncaught exception: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "uncaught exception of unknown type\n";
    }
    // _exit skips the inherited exit handlers and static destructors, and with them the usual
    // flushing, so buffered output is written out here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace

UnprivilegedResult runUnprivileged(const std::function<int()>& body) {
    FileHandle out = anonymousFile();
    FileHandle err = anonymousFile();
    // Nothing buffered in this process may be written twice.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        runChild(body, fileno(out.get()), fileno(err.get()));
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    UnprivilegedResult result;
    result.out = contentOf(out.get());
    result.err = contentOf(err.get());
    if (WIFEXITED(status)) {
        // Only the low 8 bits survive, so a body returning 256 yields 0; a child killed by a
        // signal keeps -1.
        result.exitCode = WEXITSTATUS(status);
    }
    if (result.exitCode == kDropFailed || result.exitCode == kUnprivilegedSkip) {
        result.skipped = true;
        result.skipReason = result.err;
    }
    return result;
}

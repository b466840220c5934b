#include "app/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> firstSignal{0};
std::atomic<int> wakeFd{-1};  // write end of the watchdog's pipe
struct sigaction previousInt {};
struct sigaction previousTerm {};

constexpr char kSignalled = 's';
constexpr char kRunOver = 'q';

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

extern "C" void onSignal(int number) {
    const int savedErrno = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    if (stopRequested.exchange(true)) {
        // The second signal: the user means it. The default action ends the process now.
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
    // write() is async-signal-safe; the watchdog takes it from there.
    const int fd = wakeFd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &kSignalled, 1);
    }
    errno = savedErrno;
}

// Waits for a byte from the pipe for at most `timeout` (forever when negative); 0 when none
// came in time.
char nextByte(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int wait = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return 0;
        }
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return kRunOver;  // the pipe is gone: nothing more to watch
    }
}

}  // namespace

InterruptGuard::InterruptGuard() {
    stopRequested = false;
    firstSignal = 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        readFd = fds[0];
        writeFd = fds[1];
        wakeFd = writeFd;
        // Signals go to the other threads, so that the watchdog's poll is not what they
        // interrupt; a signal delivered to it anyway is handled the same way.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        watchdog = std::thread([this] { watch(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    wakeFd = -1;
    if (watchdog.joinable()) {
        [[maybe_unused]] const ssize_t ignored = ::write(writeFd, &kRunOver, 1);
        watchdog.join();
    }
    if (readFd >= 0) {
        ::close(readFd);
        ::close(writeFd);
    }
}

void InterruptGuard::watch() const {
    if (nextByte(readFd, std::chrono::milliseconds(-1)) != kSignalled) {
        return;
    }
    // A run that ends in time destroys the guard, which says so through the pipe; further
    // signals meanwhile are the user's own (the second one already ended the process).
    char byte = kSignalled;
    while (byte == kSignalled) {
        byte = nextByte(readFd, kGraceAfterSignal);
        if (byte == kRunOver) {
            return;
        }
        if (byte == 0) {
            break;
        }
    }
    // Still running: something blocks that the stop flag cannot reach (a write to a stalled
    // reader, say). Every cache write is a transaction, so ending here loses nothing stored.
    const std::string line = "Interrupted: the run did not end within " +
                             std::to_string(kGraceAfterSignal.count() / 1000) +
                             " s of the signal; it ends now\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    // The system call itself: a sanitizer's _exit would first finish its own bookkeeping, which
    // may wait for the very thread that is stuck.
    ::syscall(SYS_exit_group, exitCode(exitStatus()));
    ::_exit(exitCode(exitStatus()));
}

const std::atomic<bool>& InterruptGuard::flag() const {
    return stopRequested;
}

int InterruptGuard::signalNumber() const {
    return firstSignal.load();
}

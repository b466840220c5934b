#include "app/interrupt.h"

#include <csignal>

#include <signal.h>

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> firstSignal{0};
struct sigaction previousInt {};
struct sigaction previousTerm {};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

extern "C" void onSignal(int number) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    if (stopRequested.exchange(true)) {
        // The second signal: the user means it. The default action ends the process now.
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
}

}  // namespace

InterruptGuard::InterruptGuard() {
    stopRequested = false;
    firstSignal = 0;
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
}

const std::atomic<bool>& InterruptGuard::flag() const {
    return stopRequested;
}

int InterruptGuard::signalNumber() const {
    return firstSignal.load();
}

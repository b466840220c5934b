#include <csignal>

#include "app/run.h"

int main(int argc, char** argv) {
    // A reader that goes away (`reviewer | head`) must not end the run: a write to standard
    // output then fails instead, std::cout stops writing, and the reviews and the report still
    // complete. Set here rather than in runReviewer, so that embedding programs keep their own.
    std::signal(SIGPIPE, SIG_IGN);
    return runReviewer(argc, argv);
}

#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/run.h"

int main(int argc, char** argv) {
    // A reader that goes away (`reviewer | head`) must not end the run: a write to standard
    // output then fails instead, std::cout stops writing, and the reviews and the report still
    // complete. Set here rather than in runReviewer, so that embedding programs keep their own.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Blocks of 1 MiB and more (a large reply, its review, a file's content) are mapped and go
    // back to the system when freed. Left to itself, glibc raises that threshold to the size of
    // each such block freed, after which they come from the workers' heaps, which hand back
    // little: the run's peak then grows with the number of large reviews.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return runReviewer(argc, argv);
}

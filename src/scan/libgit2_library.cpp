/*
 * Ties libgit2's global state to one object, built on first use and destroyed at exit, and turns
 * the library's last error into text.
 */
#include "scan/libgit2_library.h"

#include <atomic>

#include <git2.h>

namespace {

std::atomic<bool> started{false};

class Libgit2 {
  public:
    Libgit2() {
        git_libgit2_init();
        started = true;
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    }
    ~Libgit2() { git_libgit2_shutdown(); }
    Libgit2(const Libgit2&) = delete;
    Libgit2& operator=(const Libgit2&) = delete;
};

}  // namespace

void ensureLibgit2() {
    // A function-local static is built once even when threads race here; later calls change
    // nothing.
    static const Libgit2 library;
}

bool libgit2Started() {
    return started;
}

std::string lastGitError(int status) {
    const git_error* error = git_error_last();
    return error != nullptr && error->message != nullptr ? error->message
                                                         : "error " + std::to_string(status);
}

#include "scan/libgit2_library.h"

#include <git2.h>

namespace {

class Libgit2 {
  public:
    Libgit2() {
        git_libgit2_init();
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    }
    ~Libgit2() { git_libgit2_shutdown(); }
    Libgit2(const Libgit2&) = delete;
    Libgit2& operator=(const Libgit2&) = delete;
};

}  // namespace

void ensureLibgit2() {
    static const Libgit2 library;
}

std::string lastGitError(int status) {
    const git_error* error = git_error_last();
    return error != nullptr && error->message != nullptr ? error->message
                                                         : "error " + std::to_string(status);
}

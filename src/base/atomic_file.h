#pragma once

#include <string>
#include <string_view>

// Replaces a file whole or not at all: the data goes to a temporary file beside the target,
// is flushed to disk, and is renamed over the target by commit(). A target that is a symbolic
// link is replaced by a regular file; what the link pointed to is untouched. Without a commit,
// the destructor removes the temporary and the target keeps its old content.
//
// Where the file system allows, the temporary has no name until commit() links it in under one
// and renames that over the target at once, so that a process killed meanwhile leaves nothing
// behind. Elsewhere it is "<target>.tmp-lock-XXXXXX", locked (flock) for as long as it lives;
// such a name that nobody holds and that was last written over a minute ago is a killed run's,
// and is removed when the next temporary for the same target is made.
class AtomicFile {
  public:
    // Creates the temporary file. Throws std::system_error naming the target on failure.
    explicit AtomicFile(std::string targetPath);
    ~AtomicFile();

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes all of `data` to the temporary. Throws std::system_error on failure.
    void write(std::string_view data);

    // Syncs, closes and renames the temporary over the target. Throws std::system_error.
    void commit();

  private:
    void discard() noexcept;

    std::string targetPath;
    std::string tempPath;  // empty while the temporary has no name
    int fd = -1;
};

// The error an AtomicFile for `targetPath` would meet that shows without making or opening
// anything: its folder missing, not a folder, or not one this process may create files in; a
// folder where the file should be. 0 when none shows (a full disk shows only when writing).
int replacementProblem(const std::string& targetPath);

// Writes all of `data` to `fd`, again after an interruption by a signal. Throws std::system_error
// naming `what` on failure.
void writeAllTo(int fd, std::string_view data, const std::string& what);

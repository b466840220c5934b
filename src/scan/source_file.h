#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_stats.h"

// Opening the sources of a review safely against what the tree holds at the moment of the open,
// which may differ from what the walk saw: a FIFO or a device where a file was (an open of a
// FIFO would wait for a writer forever), or a symbolic link retargeted between the walk's
// check and the open (which would carry an outside file to the model).

// Owns a descriptor from open(2) and closes it.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

  private:
    int fd = -1;
};

enum class OpenOutcome {
    Opened,         // a regular file, open for reading
    Unreadable,     // missing, not permitted, or not a regular file (FIFO, device, folder, ...)
    OutsideFolder,  // what was opened does not lie inside the reviewed folder
};

struct OpenedSource {
    OpenOutcome outcome = OpenOutcome::Unreadable;
    FileDescriptor file;   // open exactly when `outcome` is Opened
    std::size_t size = 0;  // the opened file's length at the open
    FileStats stats;       // its metadata at the open, before anything was read
};

// The start of the line on standard error for a file skipped as OutsideFolder; the path and a
// line feed follow. The walk prints the same line for a link it sees pointing outside.
inline constexpr std::string_view kOutsideFolderNotice =
    "Skipping symbolic link to a file outside the folder: ";

// Opens a source the walk listed, never blocking, and checks what was opened rather than the
// path: anything but a regular file is Unreadable. `wasSymlink` tells what the walk saw there:
// - a regular file is opened without following a link that may have replaced it since (such a
//   link makes it Unreadable);
// - a symbolic link is followed; its target must lie inside `canonicalRoot` before the open, and
//   the file actually opened must too (its path as the kernel names the descriptor, or, where
//   /proc is not mounted, its device and inode against the target checked), else OutsideFolder.
// `canonicalRoot` is the reviewed folder as std::filesystem::canonical gives it. Throws only
// std::bad_alloc.
OpenedSource openSourceForReview(const std::string& path, bool wasSymlink,
                                 const std::filesystem::path& canonicalRoot);

// Opens `path`, following links, without blocking; an empty descriptor unless a regular file
// was opened. For a path whose origin is unknown.
FileDescriptor openRegularFile(const std::string& path);
// The same, as Opened (with the file's length) or Unreadable.
OpenedSource openAnyFile(const std::string& path);

// At most `maxBytes` bytes read from `fd` up to its end; after a read error, what was read so
// far. The buffer is sized from the file's length, never beyond `maxBytes`.
std::string readBounded(int fd, std::size_t maxBytes);
// The same into the front of `buffer`, which grows when needed and never shrinks, so that one
// buffer serves file after file; returns the number of bytes read. `sizeHint` is the file's
// length as last seen (0: unknown).
std::size_t readBoundedInto(int fd, std::size_t maxBytes, std::size_t sizeHint,
                            std::string& buffer);

namespace source_file_testing {
// Called by openSourceForReview with the path right before it opens the file (for a link: after
// its target was checked), so that a test can change the tree at that moment. Tests only; an
// empty function removes it. Not to be changed while an open may run on another thread.
void setBeforeOpenHook(std::function<void(const std::string& path)> hook);
}  // namespace source_file_testing

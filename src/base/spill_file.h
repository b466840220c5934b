#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// An anonymous temporary file for bytes that are written once, in order, and read back once at
// the end of a run: it has no name from the start, so it is gone in every outcome, a crash
// included. Lies in TMPDIR (or /tmp).
class SpillFile {
  public:
    // Throws std::system_error when no temporary file can be made.
    SpillFile();
    ~SpillFile();

    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends `data` (gathered in memory, written in large blocks). Throws std::system_error on
    // failure.
    void write(std::string_view data);
    // Everything appended so far.
    std::size_t size() const { return written + pending.size(); }

    // Hands everything appended to `write`, in order, a block at a time. Throws
    // std::system_error, and what `write` throws.
    void copyTo(const std::function<void(std::string_view)>& write);

    // Reads up to `length` bytes at `offset` into `buffer`; returns how many were read (0 at the
    // end). Throws std::system_error.
    std::size_t readAt(std::size_t offset, char* buffer, std::size_t length);

  private:
    void flush();

    int fd = -1;
    std::size_t written = 0;  // bytes in the file
    std::string pending;      // bytes appended after those
};

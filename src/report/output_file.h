#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/exit_status.h"

// One further output of a run (the SARIF log, the Markdown summary), written piece by piece:
// open, write as the text is produced, commit.
// - A regular file, or a path where nothing is yet, is replaced whole or not at all: the pieces
//   go to a temporary beside it, renamed over it by commit(). A symbolic link is followed (link
//   after link) and what it leads to is replaced in that folder; the link stays a link.
// - Anything else that exists there (a device, a FIFO, a terminal, /dev/stdout) is opened and
//   written through, as `>>` in a shell would: it is never replaced by a regular file. So is a
//   regular file reached through a link in /proc (/dev/stdout redirected to a file). A FIFO is
//   opened without waiting, so one that nobody reads fails at once ("No such device or
//   address") instead of stopping the run.
// Every failure throws std::system_error naming the path; without a commit an earlier regular
// file keeps its content.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view piece);
    void commit();

  private:
    std::string path;
    std::optional<AtomicFile> replacement;  // the regular-file case
    int directFd = -1;                      // the written-through case
};

// The failure an OutputFile at `path` would meet that shows without creating, opening or
// writing anything (as std::system_error naming the path), or nothing: links that loop or cannot
// be read, a folder in its place, a file there that may not be written, a folder for the
// replacement that is missing, not a folder or not writable. A FIFO nobody reads and a full
// disk show only when writing.
std::optional<std::system_error> outputFileProblem(const std::string& path);

// Writes `text` to `path` (relative paths from the working directory) as an OutputFile. On
// failure writes one line to standard error, "Failed to write <what> '<path>': <reason>", and
// leaves an earlier file as it was. Returns the exit status: 0 or 1.
ExitStatus writeOutputFile(const std::string& path, const std::string& text, const char* what);

// The one line of an output that could not be written, "Failed to write <what> '<path>':
// <reason>", on standard error. Returns the exit status it calls for: 1.
ExitStatus reportWriteFailure(std::string_view what, const std::string& path,
                              const std::system_error& error);

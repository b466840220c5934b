#include "report/output_file.h"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// More links than this in a row are a loop; the kernel gives up at the same number.
constexpr int kMostLinks = 40;

[[noreturn]] void throwErrno(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

// Where a chain of symbolic links ends (the path itself when it is no link). A link that dangles
// leads to the file it names, which the replacement then creates.
struct ChainEnd {
    std::string path;
    // A link of the chain lies in /proc, as /dev/stdout leads to /proc/self/fd/1: what such a
    // link names may not be a path at all ("pipe:[…]"), or the file a shell redirected the
    // output to, which must be written, not replaced.
    bool throughProc = false;
};

ChainEnd chainEnd(const std::string& path) {
    ChainEnd end{path, false};
    fs::path current(path);
    for (int hop = 0;; ++hop) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            end.path = current.string();
            return end;
        }
        if (hop == kMostLinks) {
            throwErrno(ELOOP, path);
        }
        std::error_code error;
        const fs::path absolute = fs::absolute(current, error);
        end.throughProc = end.throughProc || absolute.string().starts_with("/proc/");
        const fs::path target = fs::read_symlink(current, error);
        if (error) {
            throwErrno(error.value(), path);
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
}

}  // namespace

OutputFile::OutputFile(const std::string& target) : path(target) {
    const ChainEnd end = chainEnd(path);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || end.throughProc)) {
        // O_NONBLOCK only for the open: a FIFO without a reader fails with ENXIO rather than
        // waiting for one. The writes block as usual. O_APPEND keeps what a redirected
        // standard output already holds.
        // When that is where standard output goes, what the run printed comes first.
        std::cout.flush();
        directFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (directFd < 0) {
            throwErrno(errno, path);
        }
        const int flags = fcntl(directFd, F_GETFL);
        if (flags < 0 || fcntl(directFd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(directFd);
            directFd = -1;
            throwErrno(error, path);
        }
        return;
    }
    try {
        replacement.emplace(end.path);
    } catch (const std::system_error& error) {
        throwErrno(error.code().value(), path);  // named as the user gave it
    }
}

OutputFile::~OutputFile() {
    if (directFd >= 0) {
        ::close(directFd);
    }
}

void OutputFile::write(std::string_view piece) {
    if (replacement) {
        try {
            replacement->write(piece);
        } catch (const std::system_error& error) {
            throwErrno(error.code().value(), path);
        }
        return;
    }
    writeAllTo(directFd, piece, path);
}

void OutputFile::commit() {
    if (replacement) {
        try {
            replacement->commit();
        } catch (const std::system_error& error) {
            throwErrno(error.code().value(), path);
        }
        return;
    }
    const int closing = directFd;
    directFd = -1;
    if (::close(closing) != 0 && errno != EINTR) {
        throwErrno(errno, path);
    }
}

std::optional<std::system_error> outputFileProblem(const std::string& path) {
    try {
        const ChainEnd end = chainEnd(path);
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || end.throughProc)) {
            // Written through, as the constructor opens it.
            if (S_ISDIR(info.st_mode)) {
                throwErrno(EISDIR, path);
            }
            if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
                throwErrno(errno, path);
            }
            return std::nullopt;
        }
        if (const int error = replacementProblem(end.path); error != 0) {
            throwErrno(error, path);
        }
    } catch (const std::system_error& error) {
        return error;
    }
    return std::nullopt;
}

ExitStatus writeOutputFile(const std::string& path, const std::string& text, const char* what) {
    try {
        OutputFile file(path);
        file.write(text);
        file.commit();
    } catch (const std::system_error& error) {
        return reportWriteFailure(what, path, error);
    }
    return ExitStatus::Success;
}

ExitStatus reportWriteFailure(std::string_view what, const std::string& path,
                              const std::system_error& error) {
    std::cerr << "Failed to write " << what << " '" << path << "': " << error.code().message()
              << "\n";
    return ExitStatus::Failure;
}

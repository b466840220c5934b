#include "analysis/source_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// O_NONBLOCK: opening a FIFO without a writer, or some devices, would otherwise wait without a
// time limit. O_NOCTTY: a terminal put in place of a source must not become ours.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// The kernel names no descriptor with a longer path.
constexpr std::size_t kLongestPath = 65536;

std::function<void(const std::string&)>& beforeOpenHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

bool liesInside(const fs::path& candidate, const fs::path& root) {
    const fs::path relative = candidate.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The path the kernel gives for an open descriptor; empty when /proc is not there to ask.
std::optional<fs::path> pathOfDescriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        if (buffer.size() >= kLongestPath) {
            return std::nullopt;
        }
        buffer.resize(2 * buffer.size());  // cut short: ask again with more room
    }
    if (buffer.empty() || buffer.front() != '/') {
        return std::nullopt;
    }
    return fs::path(buffer);
}

// A descriptor for a regular file, in blocking mode again so that reads behave plainly; an empty
// one for anything else.
FileDescriptor keepRegularFile(FileDescriptor file, struct stat& info) {
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return {};
    }
    return file;
}

void runBeforeOpenHook(const std::string& path) {
    if (const auto& hook = beforeOpenHook()) {
        hook(path);
    }
}

OpenedSource outcome(OpenOutcome outcome) {
    OpenedSource source;
    source.outcome = outcome;
    return source;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

OpenedSource openSourceForReview(const std::string& path, bool wasSymlink,
                                 const fs::path& canonicalRoot) {
    struct stat checked {};
    if (wasSymlink) {
        std::error_code error;
        const fs::path target = fs::canonical(path, error);
        if (error || ::stat(target.c_str(), &checked) != 0) {
            return outcome(OpenOutcome::Unreadable);  // broken or looping since the walk
        }
        if (!liesInside(target, canonicalRoot)) {
            return outcome(OpenOutcome::OutsideFolder);
        }
    }
    runBeforeOpenHook(path);
    const int flags = wasSymlink ? kOpenFlags : kOpenFlags | O_NOFOLLOW;
    struct stat opened {};
    FileDescriptor file = keepRegularFile(FileDescriptor(::open(path.c_str(), flags)), opened);
    if (!file) {
        return outcome(OpenOutcome::Unreadable);
    }
    // The check that counts is the one on what was opened: the path may have changed since the
    // target was checked.
    if (const std::optional<fs::path> where = pathOfDescriptor(file.get())) {
        if (!liesInside(*where, canonicalRoot)) {
            return outcome(OpenOutcome::OutsideFolder);
        }
    } else if (wasSymlink && (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)) {
        return outcome(OpenOutcome::OutsideFolder);
    }
    OpenedSource source;
    source.outcome = OpenOutcome::Opened;
    source.file = std::move(file);
    return source;
}

FileDescriptor openRegularFile(const std::string& path) {
    struct stat info {};
    return keepRegularFile(FileDescriptor(::open(path.c_str(), kOpenFlags)), info);
}

std::string readBounded(int fd, std::size_t maxBytes) {
    // The buffer is sized from the file's length, one byte more so that the end shows in the
    // first short read, and never beyond `maxBytes`; it grows if the file grows meanwhile.
    struct stat info {};
    std::size_t capacity = 4096;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string content;
    std::size_t filled = 0;
    while (filled < maxBytes) {
        if (filled == content.size()) {
            content.resize(std::min(maxBytes, std::max(capacity, 2 * content.size())));
        }
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end, or a read error: what was read so far stands
        }
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

namespace source_file_testing {

void setBeforeOpenHook(std::function<void(const std::string& path)> hook) {
    beforeOpenHook() = std::move(hook);
}

}  // namespace source_file_testing

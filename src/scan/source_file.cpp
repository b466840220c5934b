#include "scan/source_file.h"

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

// The same test for a path the kernel gave, which is absolute and normal already: a plain
// comparison of the texts, cheap enough to make for every file of a run.
bool namesInside(const std::string& candidate, const std::string& root) {
    if (root == "/") {
        return candidate.size() > 1;
    }
    return candidate.size() > root.size() + 1 && candidate.compare(0, root.size(), root) == 0 &&
           candidate[root.size()] == '/';
}

// The path the kernel gives for an open descriptor; empty when /proc is not there to ask.
std::optional<std::string> pathOfDescriptor(int fd) {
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
    return buffer;
}

// A descriptor for a regular file; an empty one for anything else. A regular file ignores
// O_NONBLOCK, so its reads behave plainly.
FileDescriptor keepRegularFile(FileDescriptor file, struct stat& info) {
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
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
    // For a link, the check that counts is the one on what was opened: the link may have been
    // retargeted since its target was checked. (A regular entry was opened without following a
    // link, which is what guards it.)
    if (wasSymlink) {
        if (const std::optional<std::string> where = pathOfDescriptor(file.get())) {
            if (!namesInside(*where, canonicalRoot.native())) {
                return outcome(OpenOutcome::OutsideFolder);
            }
        } else if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
            return outcome(OpenOutcome::OutsideFolder);
        }
    }
    OpenedSource source;
    source.outcome = OpenOutcome::Opened;
    source.file = std::move(file);
    source.size = static_cast<std::size_t>(std::max<off_t>(opened.st_size, 0));
    source.stats = fileStatsOf(opened);
    return source;
}

FileDescriptor openRegularFile(const std::string& path) {
    struct stat info {};
    return keepRegularFile(FileDescriptor(::open(path.c_str(), kOpenFlags)), info);
}

OpenedSource openAnyFile(const std::string& path) {
    struct stat info {};
    OpenedSource source;
    source.file = keepRegularFile(FileDescriptor(::open(path.c_str(), kOpenFlags)), info);
    if (source.file) {
        source.outcome = OpenOutcome::Opened;
        source.size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    }
    return source;
}

std::string readBounded(int fd, std::size_t maxBytes) {
    struct stat info {};
    const std::size_t size =
        ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    std::string content;
    content.resize(readBoundedInto(fd, maxBytes, size, content));
    return content;
}

std::size_t readBoundedInto(int fd, std::size_t maxBytes, std::size_t sizeHint,
                            std::string& buffer) {
    // The buffer is sized from the file's length, one byte more so that the end shows in the
    // first short read, and never beyond `maxBytes`; it grows if the file grows meanwhile. It
    // never shrinks, so a buffer kept from file to file soon stops being reallocated.
    const std::size_t capacity = sizeHint > 0 ? sizeHint + 1 : 4096;
    std::size_t filled = 0;
    while (filled < maxBytes) {
        const std::size_t room = std::min(buffer.size(), maxBytes);
        if (filled >= room) {
            buffer.resize(std::min(maxBytes, std::max(capacity, 2 * buffer.size())));
            continue;
        }
        const std::size_t asked = room - filled;
        const ssize_t got = ::read(fd, buffer.data() + filled, asked);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end, or a read error: what was read so far stands
        }
        filled += static_cast<std::size_t>(got);
        // A short read once the whole known length is in is the end: the read that would say
        // so is spared. A file that grew since fills the byte asked beyond its length.
        if (sizeHint > 0 && filled >= sizeHint && static_cast<std::size_t>(got) < asked) {
            break;
        }
    }
    return filled;
}

namespace source_file_testing {

void setBeforeOpenHook(std::function<void(const std::string& path)> hook) {
    beforeOpenHook() = std::move(hook);
}

}  // namespace source_file_testing

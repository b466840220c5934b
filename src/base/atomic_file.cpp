#include "base/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void throwErrno(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

// The permissions a plain newly created file would get, 0666 less the umask.
mode_t defaultFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The name of a locked temporary: the target's, this, and six characters.
constexpr std::string_view kLockedSuffix = ".tmp-lock-";
constexpr auto kStaleAfter = std::chrono::minutes(1);

// The folder a file is created in, "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the locked temporaries of `target` that no live process holds and that are old enough
// to be past the moment between their creation and their lock. Best effort: what cannot be
// read or removed stays.
void removeStaleTemporaries(const std::string& target) {
    const std::string folder = folderOf(target);
    const std::size_t slash = target.rfind('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) +
                               std::string(kLockedSuffix);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    const auto oldest = std::chrono::system_clock::now() - kStaleAfter;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) {
            continue;
        }
        const int held = openat(dirfd(listing), entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (held < 0) {
            continue;
        }
        struct stat info {};
        const bool stale = fstat(held, &info) == 0 && S_ISREG(info.st_mode) &&
                           std::chrono::system_clock::from_time_t(info.st_mtime) < oldest &&
                           flock(held, LOCK_EX | LOCK_NB) == 0;
        if (stale) {
            unlinkat(dirfd(listing), entry->d_name, 0);
        }
        close(held);
    }
    closedir(listing);
}

// Gives the unnamed file `fd` a free name beside `target` and returns it.
std::string linkUnnamed(int fd, const std::string& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%06x", device() & 0xffffffu);
        const std::string name = target + suffix;
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return name;
        }
        if (errno != EEXIST) {
            // Without /proc, the call that needs no path (and, before Linux 5.x, a capability).
            if (errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
                return name;
            }
            throwErrno(errno, target);
        }
    }
    throwErrno(EEXIST, target);
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : targetPath(std::move(target)) {
    removeStaleTemporaries(targetPath);
    fd = open(folderOf(targetPath).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        return;
    }
    // No unnamed files here: a named one, locked while it lives.
    std::string pattern = targetPath + std::string(kLockedSuffix) + "XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throwErrno(errno, targetPath);
    }
    tempPath = std::move(pattern);
    // mkstemp creates the file private to its owner; give it the usual permissions.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fchmod(fd, defaultFileMode()) != 0) {
        const int error = errno;
        discard();
        throwErrno(error, targetPath);
    }
}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::write(std::string_view data) {
    writeAllTo(fd, data, targetPath);
}

void AtomicFile::commit() {
    // A full disk may only show at the sync or the close, so both are checked.
    if (fsync(fd) != 0) {
        throwErrno(errno, targetPath);
    }
    if (tempPath.empty()) {
        tempPath = linkUnnamed(fd, targetPath);
    }
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) {
        throwErrno(errno, targetPath);
    }
    if (std::rename(tempPath.c_str(), targetPath.c_str()) != 0) {
        throwErrno(errno, targetPath);
    }
    tempPath.clear();
}

void AtomicFile::discard() noexcept {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (!tempPath.empty()) {
        unlink(tempPath.c_str());
        tempPath.clear();
    }
}

int replacementProblem(const std::string& targetPath) {
    const std::string folder = folderOf(targetPath);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        return errno;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ENOTDIR;
    }
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return errno;  // EACCES, or EROFS on a file system mounted read-only
    }
    if (stat(targetPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return EISDIR;  // what the rename over it gives
    }
    return 0;
}

void writeAllTo(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, what);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

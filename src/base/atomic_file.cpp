#include "base/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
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

}  // namespace

AtomicFile::AtomicFile(std::string target) : targetPath(std::move(target)) {
    std::string pattern = targetPath + ".tmp-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd < 0) {
        throwErrno(errno, targetPath);
    }
    tempPath = std::move(pattern);
    // mkstemp creates the file private to its owner; give it the usual permissions.
    if (fchmod(fd, defaultFileMode()) != 0) {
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

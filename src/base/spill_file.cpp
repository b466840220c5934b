/*
 * Gathers appended bytes in memory and moves them to an unnamed temporary file in large blocks.
 * Both ways of reading flush first, so they see everything appended so far; the logical size is
 * the bytes in the file plus those pending.
 */
#include "base/spill_file.h"

#include "base/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

SpillFile::SpillFile() {
    const std::string folder = temporaryFolder();
    fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string pattern = folder + "/reviewer-spill-XXXXXX";
        // mkostemp writes the chosen name into the pattern, which the unlink below needs. The open
        // descriptor keeps the file usable after its name is gone.
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            throwErrno(errno, "temporary file");
        }
        unlink(pattern.c_str());
    }
}

SpillFile::~SpillFile() {
    close(fd);
}

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

}  // namespace

void SpillFile::write(std::string_view data) {
    // Small appends cost no system call until 65536 bytes have gathered: 40000 and then 30000
    // bytes go out as one write of 70000.
    pending.append(data);
    if (pending.size() >= kBlockBytes) {
        flush();
    }
}

void SpillFile::flush() {
    writeAllTo(fd, pending, "temporary file");
    written += pending.size();
    pending.clear();
}

// pread leaves the descriptor's own position alone, so later appends still land at the end of the
// file. The count may be less than the length asked for.
std::size_t SpillFile::readAt(std::size_t offset, char* buffer, std::size_t length) {
    flush();
    while (true) {
        const ssize_t count = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throwErrno(errno, "temporary file");
        }
    }
}

void SpillFile::copyTo(const std::function<void(std::string_view)>& write) {
    flush();
    std::vector<char> buffer(kBlockBytes);
    for (std::size_t offset = 0; offset < written;) {
        const std::size_t count = readAt(offset, buffer.data(), buffer.size());
        if (count == 0) {
            throwErrno(EIO, "temporary file");  // shorter than what was written
        }
        write(std::string_view(buffer.data(), count));
        // Advances by what was actually read, so a short read neither skips nor repeats bytes.
        offset += count;
    }
}

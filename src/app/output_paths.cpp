#include "app/output_paths.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "app/report_delivery.h"
#include "app/settings.h"
#include "cache/cache_factory.h"

namespace fs = std::filesystem;

namespace {

// More links than this in a row are a loop; the kernel gives up at the same number.
constexpr int kMostLinks = 40;

// Where a path leads once its links are followed: what stat() sees when the file exists, and
// otherwise the folder it would be created in plus its name. Writers follow a link that dangles
// and create what it names, so a dangling link is followed here too.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    fs::path resolved;  // when it does not exist

    bool operator==(const FileIdentity& other) const {
        if (exists != other.exists) {
            return false;
        }
        return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
    }
};

fs::path followLinks(fs::path path) {
    std::error_code error;
    for (int hop = 0; hop < kMostLinks && fs::is_symlink(fs::symlink_status(path, error)); ++hop) {
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    std::error_code error;
    const fs::path target = followLinks(fs::absolute(path, error));
    fs::path folder = fs::weakly_canonical(target.parent_path(), error);
    identity.resolved =
        (error ? target.parent_path().lexically_normal() : folder) / target.filename();
    return identity;
}

}  // namespace

std::vector<NamedOutput> runOutputFiles(const Settings& settings) {
    std::vector<NamedOutput> outputs;
    if (settings.uploadUrl.empty()) {
        const std::string report = reportFilePath(settings.dataPath);
        outputs.push_back({"the report '" + report + "'", report});
    }
    if (const std::optional<std::string> cache = sqliteCacheFile(settings.cachePath)) {
        outputs.push_back({"DATA_CACHE_PATH", *cache});
        // SQLite keeps its journal beside the database, under the database's own name (links
        // followed) and a suffix; an output there would be taken for a stale journal and
        // deleted, or would replace a live one.
        const std::string database = followLinks(*cache).string();
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            outputs.push_back(
                {"DATA_CACHE_PATH's " + std::string(suffix) + " file", database + suffix});
        }
    }
    const NamedOutput further[] = {
        {"REVIEW_SARIF", settings.sarifPath},
        {"REVIEW_MARKDOWN", settings.markdownPath},
        {"REVIEW_HTML", settings.htmlPath},
        {"REVIEW_CODE_QUALITY", settings.codeQualityPath},
    };
    for (const NamedOutput& output : further) {
        if (!output.path.empty()) {
            outputs.push_back(output);
        }
    }
    return outputs;
}

std::optional<std::string> sameFileClash(const std::vector<NamedOutput>& outputs) {
    std::vector<FileIdentity> identities;
    for (const NamedOutput& output : outputs) {
        identities.push_back(identityOf(output.path));
    }
    for (std::size_t later = 1; later < outputs.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (identities[earlier] == identities[later]) {
                return "Two outputs name the same file: " + outputs[earlier].label + " and " +
                       outputs[later].label;
            }
        }
    }
    return std::nullopt;
}

#include "scan/git_ignore.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "scan/libgit2_library.h"
#include "scan/source_file.h"

namespace fs = std::filesystem;

namespace {

void check(int status, const std::string& what) {
    if (status >= 0) {
        return;
    }
    throw GitError(what + ": " + lastGitError(status));
}

struct ConfigFree {
    void operator()(git_config* config) const noexcept { git_config_free(config); }
};

// A git_buf that is disposed of with its owner.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer() { git_buf_dispose(&buffer); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    git_buf* get() { return &buffer; }
    std::string str() const { return std::string(buffer.ptr, buffer.size); }

  private:
    git_buf buffer = GIT_BUF_INIT;
};

// The most of an ignore file that is read: a larger one (a link to /dev/zero, say) is not applied.
constexpr std::size_t kMaxIgnoreFileBytes = std::size_t{16} << 20;

void notApplying(const fs::path& path, std::string_view why) {
    console::writeLine(std::cerr,
                       "Not applying the ignore file " + path.string() + ": " + std::string(why));
}

// The whole file, or nothing when it is missing, cannot be read, or is not a regular file of at
// most kMaxIgnoreFileBytes (a FIFO or a device is not opened at all, and the open never waits,
// should one be put there meanwhile; a folder of that name is passed over silently). git does
// not follow a .gitignore that is a symbolic link, so `followLinks` is false for those.
std::optional<std::string> readPatternFile(const fs::path& path, bool followLinks) {
    struct stat status {};
    if ((followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0 ||
        S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        notApplying(path, "not a regular file");
        return std::nullopt;
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                                       (followLinks ? 0 : O_NOFOLLOW)));
    if (!file || ::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        notApplying(path, "not a regular file");
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxIgnoreFileBytes) {
        notApplying(path, "larger than 16 MiB");
        return std::nullopt;
    }
    std::string text = readBounded(file.get(), kMaxIgnoreFileBytes + 1);
    if (text.size() > kMaxIgnoreFileBytes) {  // it grew since
        notApplying(path, "larger than 16 MiB");
        return std::nullopt;
    }
    return text;
}

// Whether `path` exists as anything but a regular file (links followed).
bool existsIrregular(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

bool isDirectoryAt(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool entryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The git folder a ".git" file names ("gitdir: <path>", relative to the file's folder), or
// nothing when it names none.
std::optional<fs::path> gitdirOfFile(const fs::path& dotGit) {
    const std::optional<std::string> text = readPatternFile(dotGit, true);
    if (!text || !text->starts_with("gitdir: ")) {
        return std::nullopt;
    }
    std::string target = text->substr(8);
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) {
        target.pop_back();
    }
    return dotGit.parent_path() / target;
}

// libgit2 opens a repository's HEAD, configuration and index, and a linked work tree's
// "commondir", with a plain open that waits forever for a FIFO's writer. Before the repository
// is handed to it, the git folder that its discovery finds (from `folder` upwards: the folder's
// ".git" folder or the one a ".git" file names, or a bare repository) must hold these as regular
// files, as far as they exist. Throws GitError naming the first that is not.
void checkMetadataFiles(const fs::path& folder) {
    std::error_code error;
    const fs::path start = fs::canonical(folder, error);
    if (error) {
        return;
    }
    for (fs::path dir = start;; dir = dir.parent_path()) {
        std::optional<fs::path> gitdir;
        const fs::path dotGit = dir / ".git";
        if (isDirectoryAt(dotGit)) {
            gitdir = dotGit;
        } else if (entryExists(dotGit) && !existsIrregular(dotGit)) {
            gitdir = gitdirOfFile(dotGit);
        } else if (entryExists(dir / "HEAD") && isDirectoryAt(dir / "objects") &&
                   isDirectoryAt(dir / "refs")) {
            gitdir = dir;  // a bare repository, or the inside of a .git folder
        }
        if (gitdir && entryExists(*gitdir / "HEAD")) {
            fs::path common = *gitdir;
            if (existsIrregular(*gitdir / "commondir")) {
                throw GitError((*gitdir / "commondir").string() + " is not a regular file");
            }
            if (const std::optional<std::string> text =
                    readPatternFile(*gitdir / "commondir", true)) {
                std::string relative = text->substr(0, text->find_first_of("\r\n"));
                common = *gitdir / relative;
            }
            for (const fs::path& file : {*gitdir / "HEAD", *gitdir / "index", common / "config"}) {
                if (existsIrregular(file)) {
                    throw GitError(file.string() + " is not a regular file");
                }
            }
            return;
        }
        if (dir == dir.root_path() || dir.parent_path() == dir) {
            return;
        }
    }
}

// False when no folder from `folder` up to the root holds a "HEAD", or a ".git" that is anything
// but a folder without a "HEAD" in it (a folder a tree happens to call ".git"): then libgit2's
// discovery cannot find a repository either, as every git folder holds a HEAD, and its global
// set-up is spared. True when the folder cannot be resolved.
bool mayLieInRepository(const fs::path& folder) {
    std::error_code error;
    const fs::path start = fs::canonical(folder, error);
    if (error) {
        return true;
    }
    for (fs::path dir = start;; dir = dir.parent_path()) {
        struct stat dotGit {};
        if (entryExists(dir / "HEAD") ||
            (::lstat((dir / ".git").c_str(), &dotGit) == 0 &&
             (!S_ISDIR(dotGit.st_mode) || entryExists(dir / ".git" / "HEAD")))) {
            return true;
        }
        if (dir == dir.root_path() || dir.parent_path() == dir) {
            return false;
        }
    }
}

ExcludePatterns patternsOf(const fs::path& path) {
    const std::optional<std::string> text = readPatternFile(path, true);
    return text ? ExcludePatterns::parseLines(*text) : ExcludePatterns();
}

// core.excludesFile, or where git looks without it: $XDG_CONFIG_HOME/git/ignore, else
// $HOME/.config/git/ignore. A relative setting is taken from the top of the work tree, where
// git runs its commands.
std::optional<fs::path> excludesFilePath(git_repository* repository, const fs::path& workTree) {
    git_config* raw = nullptr;
    check(git_repository_config_snapshot(&raw, repository), "cannot read the git configuration");
    const std::unique_ptr<git_config, ConfigFree> config(raw);
    Buffer value;
    const int status = git_config_get_path(value.get(), config.get(), "core.excludesFile");
    if (status != GIT_ENOTFOUND) {
        check(status, "cannot read core.excludesFile");
        if (value.str().empty()) {
            return std::nullopt;
        }
        return workTree / value.str();  // an absolute setting replaces the work tree
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        return fs::path(xdg) / "git" / "ignore";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home) / ".config" / "git" / "ignore";
    }
    return std::nullopt;
}

}  // namespace

void GitIgnore::RepositoryFree::operator()(git_repository* repository) const noexcept {
    git_repository_free(repository);
}

void GitIgnore::IndexFree::operator()(git_index* index) const noexcept {
    git_index_free(index);
}

GitIgnore::~GitIgnore() = default;

std::unique_ptr<GitIgnore> GitIgnore::open(const fs::path& folder, bool readIndex) {
    if (!mayLieInRepository(folder)) {
        return nullptr;
    }
    ensureLibgit2();
    try {
        checkMetadataFiles(folder);
    } catch (const GitError& error) {
        throw GitError("cannot open the git repository of " + folder.string() + ": " +
                       error.what());
    }
    git_repository* rawRepository = nullptr;
    const int status = git_repository_open_ext(&rawRepository, folder.c_str(), 0, nullptr);
    std::unique_ptr<GitIgnore> rules(new GitIgnore());
    rules->repository.reset(rawRepository);
    if (status == GIT_ENOTFOUND) {
        return nullptr;
    }
    check(status, "cannot open the git repository of " + folder.string());
    git_repository* repository = rules->repository.get();
    const char* workDirectory = git_repository_workdir(repository);
    if (git_repository_is_bare(repository) || workDirectory == nullptr) {
        return nullptr;
    }

    std::error_code error;
    rules->workTree = fs::canonical(workDirectory, error);
    if (error) {
        return nullptr;
    }
    const fs::path canonicalFolder = fs::canonical(folder, error);
    if (error) {
        return nullptr;
    }
    const fs::path relative = canonicalFolder.lexically_relative(rules->workTree);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".git") {
        return nullptr;
    }
    if (relative != ".") {
        rules->prefix = relative.generic_string() + "/";
    }

    if (readIndex) {
        git_index* rawIndex = nullptr;
        check(git_repository_index(&rawIndex, repository), "cannot read the git index");
        rules->index.reset(rawIndex);
    }
    rules->infoExclude =
        patternsOf(fs::path(git_repository_commondir(repository)) / "info" / "exclude");
    if (const std::optional<fs::path> path = excludesFilePath(repository, rules->workTree)) {
        rules->excludesFile = patternsOf(*path);
    }
    return rules;
}

bool GitIgnore::skips(std::string_view pathBelow, bool isDirectory) {
    std::string path = prefix;
    path += pathBelow;
    const std::size_t slash = path.rfind('/');
    const Folder& parent = folderAt(
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash));
    if (!parent.ignored && !ignores(parent, path, isDirectory)) {
        return false;
    }
    // A tracked entry stays whatever the patterns say; so does a folder with one below it (a
    // submodule is an entry of its own).
    return isDirectory ? !tracksBelow(path) && !isTracked(path) : !isTracked(path);
}

bool GitIgnore::folderIgnored() {
    return !prefix.empty() &&
           folderAt(std::string_view(prefix).substr(0, prefix.size() - 1)).ignored;
}

const GitIgnore::Folder& GitIgnore::folderAt(std::string_view path) {
    if (const auto found = folders.find(path); found != folders.end()) {
        return found->second;
    }
    Folder folder;
    if (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        // References into the map survive later insertions.
        const Folder& parent =
            folderAt(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
        folder.ignored = parent.ignored || ignores(parent, path, true);
        folder.nearest = parent.nearest;
    }
    // Inside an ignored folder everything is ignored, so its own patterns do not matter.
    if (!folder.ignored) {
        if (const std::optional<std::string> text =
                readPatternFile(workTree / path / ".gitignore", false)) {
            gitignoreFiles.push_back(ExcludePatterns::parseLines(*text, std::string(path)));
            folder.nearest.insert(folder.nearest.begin(), &gitignoreFiles.back());
        }
    }
    return folders.emplace(std::string(path), std::move(folder)).first->second;
}

bool GitIgnore::ignores(const Folder& parent, std::string_view path, bool isDirectory) const {
    // The first list that has a matching pattern decides, "!" or not.
    for (const ExcludePatterns* list : parent.nearest) {
        if (const std::optional<bool> verdict = list->lastMatch(path, isDirectory)) {
            return *verdict;
        }
    }
    if (const std::optional<bool> verdict = infoExclude.lastMatch(path, isDirectory)) {
        return *verdict;
    }
    return excludesFile.excludes(path, isDirectory);
}

bool GitIgnore::isTracked(const std::string& path) const {
    std::size_t position = 0;  // any stage: a file in conflict is tracked too
    return !index || git_index_find(&position, index.get(), path.c_str()) == 0;
}

bool GitIgnore::tracksBelow(const std::string& folder) const {
    std::size_t position = 0;
    return !index || git_index_find_prefix(&position, index.get(), (folder + "/").c_str()) == 0;
}

#include "scan/walk_filter.h"

#include <iostream>
#include <utility>

#include "scan/git_ignore.h"
#include "scan/language.h"

namespace {

std::string countOf(std::size_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// "2 files", "1 folder", "2 files and 1 folder".
std::string describe(std::size_t files, std::size_t folders) {
    std::string text;
    if (files > 0) {
        text = countOf(files, "file", "files");
    }
    if (folders > 0) {
        text += (text.empty() ? "" : " and ") + countOf(folders, "folder", "folders");
    }
    return text;
}

}  // namespace

WalkFilter::WalkFilter(const std::filesystem::path& folder, bool useGitIgnore,
                       ExcludePatterns excludes)
    : excludes(std::move(excludes)) {
    if (!useGitIgnore) {
        return;
    }
    try {
        git = GitIgnore::open(folder);
    } catch (const GitError& error) {
        std::cerr << "Not applying git's ignore rules: " << error.what() << "\n";
    }
}

WalkFilter::~WalkFilter() = default;

bool WalkFilter::active() const {
    return git != nullptr || !excludes.empty();
}

WalkFilter::Verdict WalkFilter::decide(std::string_view pathBelow, bool isDirectory) {
    while (pathBelow.starts_with('/')) {
        pathBelow.remove_prefix(1);
    }
    Counts* counts = nullptr;
    Verdict verdict = Verdict::Keep;
    if (excludes.excludes(pathBelow, isDirectory)) {
        counts = &byPatterns;
        verdict = Verdict::Excluded;
    } else if (git != nullptr && git->skips(pathBelow, isDirectory)) {
        counts = &byGit;
        verdict = Verdict::IgnoredByGit;
    } else {
        return Verdict::Keep;
    }
    ++(isDirectory ? counts->folders : counts->files);
    return verdict;
}

bool WalkFilter::passOver(std::filesystem::recursive_directory_iterator& walk,
                          std::string_view pathBelow) {
    if (!active()) {
        return false;
    }
    const std::filesystem::directory_entry& entry = *walk;
    // A link to a folder is not entered by the walk, and git sees it as a file.
    std::error_code error;
    const bool isDirectory = !entry.is_symlink(error) && entry.is_directory(error);
    if (!isDirectory && !isSupportedSourceExtension(entry.path().extension().string())) {
        return false;
    }
    if (decide(pathBelow, isDirectory) == Verdict::Keep) {
        return false;
    }
    if (isDirectory) {
        walk.disable_recursion_pending();
    }
    return true;
}

std::string WalkFilter::summaryLine() const {
    const std::size_t files = byGit.files + byPatterns.files;
    const std::size_t folders = byGit.folders + byPatterns.folders;
    if (files + folders == 0) {
        return {};
    }
    std::string line = "Skipped " + describe(files, folders) + ": ";
    if (byGit.files + byGit.folders > 0) {
        line += describe(byGit.files, byGit.folders) + " ignored by git";
    }
    if (byPatterns.files + byPatterns.folders > 0) {
        line += line.ends_with(' ') ? "" : ", ";
        line += describe(byPatterns.files, byPatterns.folders) + " matched REVIEW_EXCLUDE";
    }
    return line;
}

/*
 * Decides which entries of a recursive folder walk are skipped, and tallies the skips for a
 * closing report. The walk hands its iterator to passOver, which lets unsupported file types
 * through unasked, gets a verdict from decide, and keeps the iterator out of a skipped folder.
 * decide adds each skip to the tally of the rule that caused it. The closing lines read those
 * tallies and the match flags of the patterns, so they are complete only once the walk is over.
 * passOverBuildPath stands apart: it works on the path text alone and counts nothing.
 */
#include "scan/walk_filter.h"

#include <iostream>
#include <iterator>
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
        // With no files the text is still empty here, so " and " is left out and one folder gives
        // "1 folder"; with both counts zero the result is "".
        text += (text.empty() ? "" : " and ") + countOf(folders, "folder", "folders");
    }
    return text;
}

// How many skipped folders the summary names for each rule.
constexpr std::size_t kFoldersNamed = 3;

// " (vendor/)", " (a/, b/, c/, …)", or "" when no folder was skipped.
std::string namedFolders(std::size_t folders, const std::set<std::string>& someFolders) {
    if (someFolders.empty()) {
        return {};
    }
    std::string text = " (";
    for (const std::string& name : someFolders) {
        // The loop variable refers to the element inside the set, so comparing addresses finds the
        // last one, which gets no comma after it.
        text += name + (&name == &*someFolders.rbegin() ? "" : ", ");
    }
    // `folders` counts every skipped folder while the set holds at most three names: 5 skipped
    // folders end in ", …)", 3 end in ")".
    return text + (folders > someFolders.size() ? ", …)" : ")");
}

}  // namespace

bool passOverBuildPath(std::filesystem::recursive_directory_iterator& walk,
                       std::string_view belowFolder) {
    if (belowFolder.find("cmake-build") != std::string_view::npos ||
        belowFolder.find(".git") != std::string_view::npos ||
        belowFolder.find("build/") != std::string_view::npos) {
        // The flag concerns the current entry only and is set again when the iterator advances, so
        // it has to be cleared at each folder that is not to be entered.
        walk.disable_recursion_pending();
        return true;
    }
    // Every path below ".../build" holds "build/".
    if (belowFolder.ends_with("build")) {
        walk.disable_recursion_pending();
    }
    return false;
}

// The parameter `excludes` has been moved from once the member is built, so the two sizes are
// taken from `this->excludes`. This relies on the class declaring `excludes` before
// `patternMatched` and `patternsUnmatched`, as members are initialised in the order of their
// declaration.
WalkFilter::WalkFilter(const std::filesystem::path& folder, bool useGitIgnore,
                       ExcludePatterns excludes, bool changeOnly)
    : excludes(std::move(excludes)),
      patternMatched(this->excludes.size(), false),
      patternsUnmatched(this->excludes.size()) {
    if (!useGitIgnore) {
        return;
    }
    try {
        // If this throws, `git` stays null and the walk goes on with the patterns alone.
        git = GitIgnore::open(folder, !changeOnly);
    } catch (const GitError& error) {
        std::cerr << "Not applying git's ignore rules: " << error.what() << "\n";
    }
}

// Defined here because destroying the unique_ptr needs the complete GitIgnore, which the header
// only declares.
WalkFilter::~WalkFilter() = default;

bool WalkFilter::active() const {
    return git != nullptr || !excludes.empty();
}

// Each call counts its skip anew, so the walk must ask once per entry.
WalkFilter::Verdict WalkFilter::decide(std::string_view pathBelow, bool isDirectory) {
    while (pathBelow.starts_with('/')) {
        pathBelow.remove_prefix(1);
    }
    // Done before either rule can return, so that every pattern matching the entry is marked, not
    // just one that settles the verdict.
    if (patternsUnmatched > 0) {
        noteMatchedPatterns(pathBelow, isDirectory);
    }
    if (excludes.excludes(pathBelow, isDirectory)) {
        count(byPatterns, pathBelow, isDirectory);
        return Verdict::Excluded;
    }
    if (git != nullptr && git->skips(pathBelow, isDirectory)) {
        count(byGit, pathBelow, isDirectory);
        return Verdict::IgnoredByGit;
    }
    return Verdict::Keep;
}

void WalkFilter::count(Counts& counts, std::string_view pathBelow, bool isDirectory) {
    if (!isDirectory) {
        ++counts.files;
        return;
    }
    ++counts.folders;
    // Inserting first and then dropping the largest keeps the three smallest names whatever order
    // the walk takes: "c/" added to a/, b/, d/ pushes out "d/".
    counts.someFolders.insert(std::string(pathBelow) + "/");
    if (counts.someFolders.size() > kFoldersNamed) {
        counts.someFolders.erase(std::prev(counts.someFolders.end()));
    }
}

void WalkFilter::noteMatchedPatterns(std::string_view pathBelow, bool isDirectory) {
    // Each pattern is tried until it first matches, so the price ends once all of them have.
    for (std::size_t index = 0; index < patternMatched.size(); ++index) {
        // The flag lets each pattern lower the counter once, so `patternsUnmatched` stays equal to
        // the number of false flags and cannot fall below zero.
        if (!patternMatched[index] && excludes.patternMatches(index, pathBelow, isDirectory)) {
            patternMatched[index] = true;
            --patternsUnmatched;
        }
    }
}

bool WalkFilter::passOver(std::filesystem::recursive_directory_iterator& walk,
                          std::string_view pathBelow) {
    if (!active()) {
        return false;
    }
    const std::filesystem::directory_entry& entry = *walk;
    // A link to a folder is not entered by the walk, and git sees it as a file.
    std::error_code error;
    // With an error code these queries answer false instead of throwing, so an entry whose type
    // cannot be read is treated as a file.
    const bool isDirectory = !entry.is_symlink(error) && entry.is_directory(error);
    // Such a file reaches neither the tallies nor the match flags; false leaves it to the caller.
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
        line += namedFolders(byGit.folders, byGit.someFolders);
    }
    if (byPatterns.files + byPatterns.folders > 0) {
        // The line still ends in the space of ": " when git skipped nothing; otherwise it ends in
        // "git" or ")" and needs a comma.
        line += line.ends_with(' ') ? "" : ", ";
        line += describe(byPatterns.files, byPatterns.folders) + " matched REVIEW_EXCLUDE";
        line += namedFolders(byPatterns.folders, byPatterns.someFolders);
    }
    return line;
}

std::vector<std::string> WalkFilter::endOfScanLines(const std::string& folder, bool foundSources,
                                                    const ChangeSet* changes) const {
    std::vector<std::string> lines;
    if (std::string skipped = summaryLine(); !skipped.empty()) {
        lines.push_back(std::move(skipped));
    }
    for (std::size_t index = 0; index < patternMatched.size(); ++index) {
        // The flags are set only in decide, so a pattern that matched nothing but files of
        // unsupported types is listed here too.
        if (!patternMatched[index]) {
            lines.push_back("REVIEW_EXCLUDE pattern '" + excludes.written(index) +
                            "' matched nothing");
        }
    }
    // When git ignores the folder, even a walk of a change takes the branch below, because the
    // ignore rule is the more useful explanation.
    if (!foundSources && changes != nullptr && !(git != nullptr && git->folderIgnored())) {
        // The change touched no source here: the sources themselves may well be there.
        constexpr std::size_t kShortId = 7;  // as git abbreviates
        lines.push_back("No source file changed since the merge base " +
                        changes->mergeBase().substr(0, kShortId) + " of " + changes->revision() +
                        " in " + folder);
    } else if (!foundSources) {
        std::string line = "No source file to review in " + folder;
        if (git != nullptr && git->folderIgnored()) {
            line += ": it lies in a part of the git work tree " + git->topOfWorkTree().string() +
                    " that git ignores; REVIEW_GITIGNORE=0 reviews it";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scan/filter_mode.h"

// Why a change set cannot be made; what() is one line that names the revision.
class ChangeSetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a work tree changed since the merge base of a revision and HEAD: the files that differ
// between that commit and the work tree (the index and the untracked files that git does not
// ignore included), with renames and copies found as git finds them, and the lines of each that
// the change added. Computed once, from one diff; read-only afterwards, so any thread may ask.
//
// Paths are asked below the reviewed folder ("/" separators, leading "/" ignored), which may lie
// anywhere inside the work tree: what changed outside it is not part of the set.
class ChangeSet {
  public:
    // The change of the work tree holding `folder` (an existing directory) against `revision`.
    // Throws ChangeSetError when the folder lies in no work tree, the revision does not resolve
    // to a commit, HEAD has no commit, the two have no common ancestor, or the history of a
    // shallow clone stops before it (then the line says to fetch the history).
    static ChangeSet compute(const std::filesystem::path& folder, const std::string& revision);

    // The revision as given, and the merge base's full hexadecimal id.
    const std::string& revision() const { return base; }
    const std::string& mergeBase() const { return mergeBaseId; }

    // Whether the file at `pathBelow` was added, modified, renamed or copied to there, or
    // changed in type. A deleted file is not part of the set.
    bool changed(std::string_view pathBelow) const;
    // Whether a changed file lies somewhere below the folder at `pathBelow` ("" for the folder
    // itself), so that a walk need not enter a folder without one.
    bool holdsChanges(std::string_view pathBelow) const;

    // Whether an issue at `line` (nothing: no usable line) of the file at `pathBelow` counts
    // under `mode`. Without a line, an issue counts under `file` and `nofilter` only.
    bool counts(std::string_view pathBelow, std::optional<long> line, FilterMode mode) const;

    // The number of changed files below the folder.
    std::size_t size() const { return files.size(); }

  private:
    // What one changed file's diff says about its lines (numbers of the new version, from 1).
    struct FileChange {
        bool wholeFile = false;                 // a new file: every line is added
        std::vector<std::uint32_t> addedLines;  // sorted
        std::vector<std::pair<std::uint32_t, std::uint32_t>> hunks;  // first..last, sorted
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    const FileChange* find(std::string_view pathBelow) const;

    std::string base;
    std::string mergeBaseId;
    std::unordered_map<std::string, FileChange, StringHash, std::equal_to<>> files;
    std::unordered_set<std::string, StringHash, std::equal_to<>> folders;  // "a", "a/b", ...
};

// For the walk's current entry at `pathBelow`: true when it is to be passed over because the
// change did not touch it, and then, for a folder without a changed file below, the walk will
// not enter it. Asked before anything of the entry is opened.
bool passOverUnchanged(const ChangeSet& changes,
                       std::filesystem::recursive_directory_iterator& walk,
                       std::string_view pathBelow);

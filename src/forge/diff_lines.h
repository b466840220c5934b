#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Whether a line of the new side of a diff was added by the change or is context around it.
enum class DiffLineKind { Added, Context };

// One line of the new side within a hunk of a file's diff.
struct DiffLine {
    std::uint32_t newLine = 0;  // from 1
    std::uint32_t oldLine = 0;  // the same line on the old side; 0 for an added line
    DiffLineKind kind = DiffLineKind::Added;

    bool operator==(const DiffLine&) const = default;
};

// One file's diff as a review anchors comments to it.
struct FileDiff {
    std::string path;             // new side, from the top of the repository, "/" separators
    std::string oldPath;          // old side: `path` unless renamed or copied; empty for a new file
    std::vector<DiffLine> lines;  // the new side's lines within the hunks, ascending

    // The line of the new side numbered `line`, or nullptr when no hunk holds it.
    const DiffLine* find(long line) const;
};

// The lines of a pull request's diff that a comment can anchor to, file by file: the new side's
// lines within the hunks, added and context lines alike (the forges show three lines of context
// and take a comment on any line they show). A file that the change deleted has none.
class DiffLineMap {
  public:
    // Adds or replaces the file at `file.path`; its lines are sorted here.
    void add(FileDiff file);

    // The file's diff, or nullptr when the change did not touch it.
    const FileDiff* file(std::string_view path) const;
    // The diff line `line` of the file at `path`, or nullptr when it is on no hunk.
    const DiffLine* line(std::string_view path, long line) const;

    std::size_t size() const { return files.size(); }

  private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, FileDiff, StringHash, std::equal_to<>> files;
};

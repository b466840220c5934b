#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away (permissions are restored first, so read-only fixtures go too).
class TempDir {
  public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string str() const { return root.string(); }

    // Writes `content` to `relative` below the root, creating the folders on the way; returns
    // the full path.
    std::filesystem::path write(const std::string& relative, std::string_view content) const;

  private:
    std::filesystem::path root;
};

// The whole content of a file; throws std::runtime_error when it cannot be opened.
std::string readWholeFile(const std::filesystem::path& path);

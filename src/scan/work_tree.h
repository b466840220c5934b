#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where `folder` lies in the work tree that holds it: "" at its top, "sub/dir/" below it ("/"
// separators, ending in one). Nothing when the folder lies in no work tree (outside any
// repository, in a bare one, inside the .git folder) or cannot be resolved. Paths a tool outside
// the run reads (a CI server's report, an API's positions) are relative to the top of the
// repository, so this prefix goes before every path below the reviewed folder.
std::optional<std::string> folderInWorkTree(const std::filesystem::path& folder);

#pragma once

#include <string>
#include <string_view>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace e2e {

// A temporary project folder and a cache file beside it (not inside, so that the cache never
// takes part in the scan).
class Workspace {
  public:
    std::string folder() const { return (dir.path() / "project").string(); }
    std::string cachePath() const { return (dir.path() / "cache.db").string(); }
    // The path string the reviewer prints and reports for a file of the project.
    std::string pathOf(std::string_view relative) const {
        return folder() + "/" + std::string(relative);
    }
    std::string write(std::string_view relative, std::string_view content) const {
        return dir.write("project/" + std::string(relative), content).string();
    }
    const TempDir& root() const { return dir; }

    RunConfig config(const loopback::Server& model) const {
        RunConfig config;
        config.folder = folder();
        config.cachePath = cachePath();
        config.apiUrl = modelUrl(model);
        return config;
    }

  private:
    TempDir dir;
};

}  // namespace e2e

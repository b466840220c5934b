/*
 * Switches the process-wide working directory for the lifetime of an object, so nested instances
 * must be destroyed in reverse order.
 */
#pragma once

#include <filesystem>
#include <system_error>

// Changes the working directory for one test and restores it afterwards.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::filesystem::path& directory)
        : saved(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectory() {
        // The error_code overload keeps a failed restore from throwing in the destructor.
        std::error_code ignored;
        std::filesystem::current_path(saved, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::filesystem::path saved;
};

#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv_testing {

// Environment changes for a child: a value sets the variable, nothing unsets it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// The current environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const EnvironmentChanges& changes);
// Pointers to each text, then a null pointer, as exec functions take them.
std::vector<char*> pointers(std::vector<std::string>& texts);

// Starts a program with the current environment plus `changes`, its standard
// streams set up by `actions`. Throws std::system_error when it cannot start.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const EnvironmentChanges& changes, const posix_spawn_file_actions_t& actions);

// Runs a program to its end with the current environment plus `changes`,
// capturing both output streams.
Finished run_to_exit(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const EnvironmentChanges& changes = {});

// A fresh folder under the system's temporary folder, removed on destruction.
class TemporaryDir {
public:
    TemporaryDir();
    ~TemporaryDir();
    TemporaryDir(const TemporaryDir&) = delete;
    TemporaryDir& operator=(const TemporaryDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace cv_testing

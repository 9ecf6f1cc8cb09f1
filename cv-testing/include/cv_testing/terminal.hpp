#pragma once

#include "cv_testing/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_testing {

// A program run on a pseudo-terminal, as a person at a terminal would run it:
// its standard streams are the terminal, keys are typed into it, and what it
// shows is read back. Killed when this goes away.
class Terminal {
public:
    Terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
             const EnvironmentChanges& changes = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Types `keys` ("\r" for Enter, "\x03" for Ctrl-C, "\x04" for Ctrl-D).
    void type(std::string_view keys);
    // Reads until the output from `from` on holds `text`; false when it has
    // not come within `limit` or the program closed the terminal first.
    bool wait_for(std::string_view text, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Reads until at least `length` bytes have been shown in all.
    bool wait_for_length(std::size_t length, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Everything shown so far.
    const std::string& output() const { return output_; }
    // Reads to the end and returns the exit status, or 128 + the signal number.
    int wait_for_exit();

private:
    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Reads what is there within `limit`; false at the end of the output.
    bool read_some(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
};

}  // namespace cv_testing

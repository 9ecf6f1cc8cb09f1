#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace cv_daemon {

// Standard output as the console log output. A terminal or a file takes every
// line, written by the emitting thread as it comes. A pipe or a socket may be
// read slowly or by nobody (an app that starts the daemon and ignores its
// output): a line that it cannot take at once is dropped rather than stall the
// emitting thread, which may be serving requests.
class ConsoleOutput {
public:
    // Looks at what `fd` (standard output) is; a pipe or a socket is switched
    // to writes that never wait.
    explicit ConsoleOutput(int fd);

    // Writes `line`. Returns how many lines were dropped before it, when it is
    // the first to go out again after drops; 0 otherwise.
    std::uint64_t write(std::string_view line);

private:
    std::uint64_t write_without_waiting(std::string_view line);

    int fd_;
    bool never_wait_;
    // Only for writes that never wait, so the lock is never held for long.
    std::mutex mutex_;
    // The end of a line the output took only in part: it goes out first, so
    // that lines stay whole.
    std::string rest_;
    std::uint64_t dropped_ = 0;
};

}  // namespace cv_daemon

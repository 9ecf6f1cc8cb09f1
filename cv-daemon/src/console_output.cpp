#include "console_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cv_daemon {

namespace {

// Writes as much of `text` as the output takes now, or all of it when the
// descriptor blocks; returns how much that was.
std::size_t write_some(int fd, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) break;
        written += static_cast<std::size_t>(result);
    }
    return written;
}

bool is_stream(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

bool make_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd), never_wait_(is_stream(fd) && make_non_blocking(fd)) {}

// A blocking write takes no lock: the kernel keeps a single write whole
// against writes from other threads (files and terminals entirely), and a
// lock held across the call would make every emitting thread queue behind the
// slowest console. Only the rest of a write cut short by a signal could
// interleave with another line.
std::uint64_t ConsoleOutput::write(std::string_view line)
{
    if (never_wait_) return write_without_waiting(line);
    write_some(fd_, line);
    return 0;
}

std::uint64_t ConsoleOutput::write_without_waiting(std::string_view line)
{
    std::lock_guard lock(mutex_);
    if (!rest_.empty()) {
        rest_.erase(0, write_some(fd_, rest_));
        if (!rest_.empty()) {
            ++dropped_;
            return 0;
        }
    }
    const std::size_t written = write_some(fd_, line);
    if (written == 0) {
        ++dropped_;
        return 0;
    }
    rest_.assign(line.substr(written));
    const std::uint64_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

}  // namespace cv_daemon

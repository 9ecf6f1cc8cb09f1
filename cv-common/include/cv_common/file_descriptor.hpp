#pragma once

#include "cv_common/error.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace cv_common {

// Owns one open descriptor, or none (-1), and closes it on every path out of
// a scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, if open; errors are not reported.
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting the error a deferred write may surface here.
    Status close()
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(os_error(errno));
        return {};
    }

private:
    int fd_;
};

}  // namespace cv_common

#pragma once

#include "cv_common/error.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace cv_common {

// Owns one open descriptor and closes it on every path out of a scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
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

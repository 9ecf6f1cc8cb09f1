/*
 * Filesystem helpers that report failure through Status or Result instead of throwing, turning
 * errno into an OS error. Writes loop until every byte is out and reads loop until end of file. A
 * file is replaced by writing a uniquely named sibling, syncing it, then renaming it over the
 * target.
 */
#include "cv_common/files.hpp"

#include "cv_common/file_descriptor.hpp"
#include "cv_common/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cv_common {

Status create_dir_all(const std::filesystem::path& dir)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(os_error(error.value()));
    return {};
}

Status write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            // A write interrupted by a signal is retried instead of failing.
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A short write leaves the rest for the next pass: if 60 of 100 bytes are written, the
        // last 40 are retried.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error(errno));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A read of zero bytes marks end of file, so an empty file yields an empty string.
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode)
{
    std::filesystem::path temporary = path;
    // The random suffix together with O_EXCL keeps two writers from sharing one temporary file.
    temporary += ".tmp-" + random_hex();

    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) return fail(os_error(errno));

    auto status = write_all(file.get(), content);
    // The umask may have narrowed the mode; the file must carry exactly `mode`.
    if (status && ::fchmod(file.get(), mode) != 0) status = fail(os_error(errno));
    if (status && ::fsync(file.get()) != 0) status = fail(os_error(errno));
    // A close error is reported before the rename happens.
    if (status) status = file.close();
    // rename replaces the target in one step, so readers see either the old content or all of the
    // new.
    if (status && ::rename(temporary.c_str(), path.c_str()) != 0) status = fail(os_error(errno));
    // On any failure the temporary file is removed and the target is left as it was.
    if (!status) ::unlink(temporary.c_str());
    return status;
}

}  // namespace cv_common

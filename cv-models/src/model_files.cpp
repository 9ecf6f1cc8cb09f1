#include "cv_models/model_files.hpp"

#include "cv_common/file_descriptor.hpp"
#include "cv_common/files.hpp"
#include "cv_models/gguf_header.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/names.hpp"
#include "cv_models/records.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

constexpr std::size_t copy_buffer_bytes = 1024 * 1024;
constexpr off_t writeback_step = 8 * 1024 * 1024;

// Asks the kernel to start writing a range that is complete. Without it the
// dirty pages of a large copy pile up until the writer is throttled, and the
// final fsync has the whole file left to write. Only a hint: the fsync at the
// end reports every failure.
void start_writeback([[maybe_unused]] int fd, [[maybe_unused]] off_t offset, [[maybe_unused]] off_t length)
{
#if defined(__linux__)
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

// Moves up to one step of data from `from` to `to`; 0 at the end of the source.
// On Linux the data is moved inside the kernel: through a user buffer it costs
// several times the CPU (measured: 2 s against 0.5 s for 1 GiB on our virtual
// machines), which made an import far slower than `cp`. Where the kernel or the
// file systems refuse, and on other systems, one 1 MiB buffer serves.
class ChunkCopier {
public:
    cv_common::Result<std::size_t> step(int from, int to)
    {
#if defined(__linux__)
        while (in_kernel_) {
            const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, copy_buffer_bytes, 0);
            if (moved >= 0) return static_cast<std::size_t>(moved);
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return fail(os_error(errno));
            in_kernel_ = false;
        }
#endif
        if (buffer_.empty()) buffer_.resize(copy_buffer_bytes);
        for (;;) {
            const ssize_t got = ::read(from, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(os_error(errno));
            const auto length = static_cast<std::size_t>(got);
            if (auto written = cv_common::write_all(to, {buffer_.data(), length}); !written)
                return fail(written.error());
            return length;
        }
    }

private:
    [[maybe_unused]] bool in_kernel_ = true;
    std::vector<char> buffer_;
};

cv_common::Status copy_contents(int from, int to)
{
    ChunkCopier copier;
    off_t copied = 0;
    off_t written_back = 0;
    for (;;) {
        const auto moved = copier.step(from, to);
        if (!moved) return fail(moved.error());
        if (*moved == 0) return {};
        copied += static_cast<off_t>(*moved);
        if (copied - written_back >= writeback_step) {
            start_writeback(to, written_back, copied - written_back);
            written_back = copied;
        }
    }
}

// Renames `from` to `to` unless `to` exists; false with errno EEXIST then.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
#if defined(__APPLE__)
    return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
#else
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#endif
}

}  // namespace

bool file_present(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

cv_common::Result<OpenModelFile> open_model_file(const std::filesystem::path& path)
{
    if (auto checked = check_model_file(path); !checked) return fail(checked.error());
    cv_common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) return fail(model_error(ModelError::not_file, path.string()));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (auto header = read_gguf_header(file.get(), size); !header) return fail(header.error());
    return OpenModelFile{std::move(file), size};
}

cv_common::Result<cv_common::FileDescriptor> copy_file_synced(int from, const std::filesystem::path& destination)
{
    cv_common::FileDescriptor to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (to.get() < 0) return fail(os_error(errno));

    cv_common::Status status;
    if (::flock(to.get(), LOCK_EX) != 0) status = fail(os_error(errno));
    if (status) status = copy_contents(from, to.get());
    if (status && ::fsync(to.get()) != 0) status = fail(os_error(errno));
    if (!status) {
        ::unlink(destination.c_str());
        return fail(status.error());
    }
    return to;
}

cv_common::Result<std::string> move_to_free_name(const std::filesystem::path& dir, const std::filesystem::path& staged,
                                                 std::string file_name)
{
    std::string candidate = file_name;
    while (!rename_without_replacing(staged, dir / candidate)) {
        if (errno != EEXIST) return fail(os_error(errno));
        candidate = with_random_suffix(file_name);
    }
    return candidate;
}

}  // namespace cv_models

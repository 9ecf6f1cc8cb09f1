#include "cv_models/model_files.hpp"

#include "cv_common/file_descriptor.hpp"
#include "cv_common/files.hpp"
#include "cv_models/names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

constexpr std::size_t copy_buffer_bytes = 1024 * 1024;

cv_common::Status copy_contents(int from, int to)
{
    std::vector<char> buffer(copy_buffer_bytes);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (got == 0) return {};
        if (auto written = cv_common::write_all(to, {buffer.data(), static_cast<std::size_t>(got)}); !written)
            return written;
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

cv_common::Status copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    cv_common::FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) return fail(os_error(errno));
    cv_common::FileDescriptor to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (to.get() < 0) return fail(os_error(errno));

    auto status = copy_contents(from.get(), to.get());
    if (status && ::fsync(to.get()) != 0) status = fail(os_error(errno));
    if (status) status = to.close();
    if (!status) ::unlink(destination.c_str());
    return status;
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

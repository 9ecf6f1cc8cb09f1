#include "download/partial_download.hpp"

#include "cv_common/files.hpp"
#include "cv_common/random.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

constexpr std::string_view file_suffix = ".download.gguf";
constexpr std::string_view record_suffix = ".download.json";

// Opens `path` with `flags`, never through a symbolic link, and only when it
// is a regular file: a link or a FIFO planted under a download's name would
// have its target truncated and written, or the open would hang. Fails with
// errno ELOOP for a link and EINVAL for anything else but a regular file.
cv_common::Result<std::unique_ptr<cv_common::FileDescriptor>> open_regular(const std::filesystem::path& path, int flags)
{
    auto file = std::make_unique<cv_common::FileDescriptor>(
        ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    // A FIFO without a reader refuses a writer that does not wait.
    if (file->get() < 0 && errno == ENXIO) errno = EINVAL;
    if (file->get() < 0) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return fail(os_error(EINVAL));
    }
    return file;
}

// The file at `path` opened for writing and locked for this download alone;
// a failure with errno EWOULDBLOCK when another download holds it.
cv_common::Result<std::unique_ptr<cv_common::FileDescriptor>> open_locked(const std::filesystem::path& path, int flags)
{
    auto file = open_regular(path, O_WRONLY | flags);
    if (!file) return file;
    if (::flock((*file)->get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        file->reset();
        errno = error;
        return fail(os_error(error));
    }
    return file;
}

// A record's text, read only from a regular file.
cv_common::Result<std::string> read_record(const std::filesystem::path& path)
{
    auto file = open_regular(path, O_RDONLY);
    if (!file) return fail(file.error());
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read((*file)->get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool ends_with(const std::filesystem::path& path, std::string_view suffix)
{
    return path.filename().string().ends_with(suffix);
}

}  // namespace

std::filesystem::path PartialDownload::record_path() const
{
    std::string name = path.filename().string();
    name.replace(name.size() - file_suffix.size(), file_suffix.size(), record_suffix);
    return path.parent_path() / name;
}

// Two lines: the URL and the validator. Neither can hold a line break: libcurl
// refuses such URLs, and header values end at one.
cv_common::Status PartialDownload::save_record(std::string_view url) const
{
    return cv_common::write_file_atomically(record_path(), std::string(url) + "\n" + validator + "\n", 0644);
}

cv_common::Status PartialDownload::truncate()
{
    if (::ftruncate(file->get(), 0) != 0 || ::lseek(file->get(), 0, SEEK_SET) < 0) return fail(os_error(errno));
    size = 0;
    return {};
}

void PartialDownload::remove() const
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(record_path(), ignored);
}

cv_common::Result<PartialDownload> create_partial_download(const std::filesystem::path& dir, std::string stem)
{
    for (;;) {
        auto path = dir / (stem + std::string(file_suffix));
        auto file = open_locked(path, O_CREAT);
        if (file) {
            PartialDownload partial{std::move(path), std::move(*file)};
            if (auto emptied = partial.truncate(); !emptied) return fail(emptied.error());
            std::error_code ignored;
            std::filesystem::remove(partial.record_path(), ignored);
            return partial;
        }
        // Held by another download, or something else than a file of ours
        // under that name: both are passed by.
        if (errno != EWOULDBLOCK && errno != ELOOP && errno != EINVAL) return fail(file.error());
        stem += "-" + cv_common::random_hex();
    }
}

std::optional<PartialDownload> find_partial_download(const std::filesystem::path& dir, std::string_view url)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (!ends_with(entry.path(), record_suffix)) continue;
        auto record = read_record(entry.path());
        if (!record) continue;
        const auto url_end = record->find('\n');
        const auto validator_end = record->find('\n', url_end + 1);
        if (url_end == std::string::npos || validator_end == std::string::npos) continue;
        if (std::string_view(*record).substr(0, url_end) != url) continue;

        std::string name = entry.path().filename().string();
        name.replace(name.size() - record_suffix.size(), record_suffix.size(), file_suffix);
        auto path = dir / name;
        auto file = open_locked(path, 0);
        if (!file) continue;
        const off_t end = ::lseek((*file)->get(), 0, SEEK_END);
        if (end < 0) continue;
        return PartialDownload{std::move(path), std::move(*file), static_cast<std::uint64_t>(end),
                               record->substr(url_end + 1, validator_end - url_end - 1)};
    }
    return std::nullopt;
}

// A pair goes by the age of its file, which every write touches; a record
// without its file goes by its own age.
void remove_stale_partial_downloads(const std::filesystem::path& dir, std::chrono::hours max_age)
{
    const auto cutoff = std::filesystem::file_time_type::clock::now() - max_age;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const bool is_file = ends_with(entry.path(), file_suffix);
        if (!is_file && !ends_with(entry.path(), record_suffix)) continue;
        std::error_code failed;
        const auto changed = entry.last_write_time(failed);
        if (failed || changed >= cutoff) continue;
        if (is_file) {
            PartialDownload{entry.path()}.remove();
        } else {
            std::string name = entry.path().filename().string();
            name.replace(name.size() - record_suffix.size(), record_suffix.size(), file_suffix);
            if (!std::filesystem::exists(dir / name, failed)) std::filesystem::remove(entry.path(), failed);
        }
    }
}

}  // namespace cv_models

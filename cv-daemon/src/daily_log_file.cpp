/*
 * Appends lines to a file named after the UTC day, holding one descriptor that write moves to a
 * new day's file when a line's time falls on another date. switch_to opens the new file before
 * closing the old one, and write loops over partial writes until the line is taken or a write
 * fails.
 */
#include "daily_log_file.hpp"

#include "cv_common/time_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cv_daemon {

std::string utc_date(std::chrono::system_clock::time_point time)
{
    return cv_common::utc_date_time_text(time).substr(0, 10);
}

cv_common::Result<DailyLogFile> DailyLogFile::open(std::filesystem::path dir, std::string prefix)
{
    DailyLogFile file(std::move(dir), std::move(prefix));
    if (auto opened = file.switch_to(utc_date(std::chrono::system_clock::now())); !opened)
        return cv_common::fail(opened.error());
    return file;
}

DailyLogFile::DailyLogFile(DailyLogFile&& other) noexcept
    : dir_(std::move(other.dir_)), prefix_(std::move(other.prefix_)), date_(std::move(other.date_)), fd_(other.fd_)
{
    other.fd_ = -1;
}

DailyLogFile::~DailyLogFile()
{
    if (fd_ >= 0) ::close(fd_);
}

cv_common::Status DailyLogFile::switch_to(const std::string& date)
{
    const auto path = dir_ / (prefix_ + "." + date);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return cv_common::fail(cv_common::os_error(errno));
    // The old descriptor is closed only after the new open succeeded, so a failed switch leaves
    // fd_ and date_ on the previous day.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    return {};
}

void DailyLogFile::write(std::string_view line, std::chrono::system_clock::time_point now)
{
    // Because date_ stays old after a failed switch, every later write retries opening the new
    // day's file.
    if (const std::string today = utc_date(now); today != date_) {
        // When the new day's file cannot be opened, keep writing to the old one.
        (void)switch_to(today);
    }
    while (!line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace cv_daemon

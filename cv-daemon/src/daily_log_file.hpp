#pragma once

#include "cv_common/error.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv_daemon {

// Appends lines to "<prefix>.YYYY-MM-DD" in one folder, moving to a new file
// with the first line written after midnight UTC. Not thread-safe: one writer.
class DailyLogFile {
public:
    // Opens (creating when missing) the file for the current UTC day.
    static cv_common::Result<DailyLogFile> open(std::filesystem::path dir, std::string prefix);

    DailyLogFile(DailyLogFile&& other) noexcept;
    DailyLogFile& operator=(DailyLogFile&&) = delete;
    ~DailyLogFile();

    // Write failures are dropped: a full disk must not stop the daemon.
    void write(std::string_view line, std::chrono::system_clock::time_point now);

private:
    DailyLogFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    cv_common::Status switch_to(const std::string& date);

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;
    int fd_ = -1;
};

// "YYYY-MM-DD" of the UTC day of `time`.
std::string utc_date(std::chrono::system_clock::time_point time);

}  // namespace cv_daemon

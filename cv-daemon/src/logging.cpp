#include "logging.hpp"

#include "cv_config/data_dirs.hpp"
#include "daily_log_file.hpp"
#include "log_filter.hpp"
#include "log_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace cv_daemon {

namespace {

using cv_common::log::Event;
using cv_common::log::Level;

// Lines for the log file wait here for the writer thread. When the queue is
// full, new lines are dropped: an emitting thread never waits for the disk.
class FileQueue {
public:
    static constexpr std::size_t capacity = 128000;

    explicit FileQueue(DailyLogFile file) : file_(std::move(file)) {}

    void push(std::string line, std::chrono::system_clock::time_point time)
    {
        {
            std::lock_guard lock(mutex_);
            if (lines_.size() >= capacity) return;
            lines_.push_back({std::move(line), time});
        }
        ready_.notify_one();
    }

    // Runs for the life of the process.
    void drain()
    {
        for (;;) {
            std::deque<Pending> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !lines_.empty(); });
                batch.swap(lines_);
            }
            for (const auto& pending : batch) file_.write(pending.line, pending.time);
        }
    }

private:
    struct Pending {
        std::string line;
        std::chrono::system_clock::time_point time;
    };

    DailyLogFile file_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Pending> lines_;
};

void write_stdout(std::string_view line)
{
    while (!line.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

class ConsoleAndFile final : public cv_common::log::Destination {
public:
    ConsoleAndFile(LogFilter filter, bool colour, std::shared_ptr<FileQueue> queue)
        : filter_(std::move(filter)), colour_(colour), queue_(std::move(queue))
    {
    }

    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

    void write(const Event& event) override
    {
        {
            // Whole lines, one event at a time.
            std::lock_guard lock(console_mutex_);
            write_stdout(format_log_line(event, colour_));
        }
        queue_->push(format_log_line(event, false), event.time);
    }

private:
    LogFilter filter_;
    bool colour_;
    std::shared_ptr<FileQueue> queue_;
    std::mutex console_mutex_;
};

bool colour_wanted()
{
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

LogFilter filter_from_environment()
{
    const char* directives = std::getenv(std::string(log_filter_variable).c_str());
    if (directives != nullptr) {
        if (auto filter = LogFilter::parse(directives)) return std::move(*filter);
    }
    return LogFilter::default_filter();
}

}  // namespace

cv_common::Status init_logging()
{
    auto dir = cv_config::logs_dir();
    if (!dir) return cv_common::fail(dir.error());
    if (auto created = cv_config::create_dir_all(*dir); !created) return created;

    auto file = DailyLogFile::open(*dir, "corvane.log");
    if (!file) return cv_common::fail(file.error().context("initializing rolling file appender failed"));

    auto queue = std::make_shared<FileQueue>(std::move(*file));
    std::thread([queue] { queue->drain(); }).detach();

    cv_common::log::install(std::make_shared<ConsoleAndFile>(filter_from_environment(), colour_wanted(), queue));
    return {};
}

}  // namespace cv_daemon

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

// System time counts UTC days, so whole days of it are UTC calendar days.
auto utc_day(std::chrono::system_clock::time_point time) { return std::chrono::floor<std::chrono::days>(time); }

// Lines for the log file wait here for the writer thread. When the queue is
// full, new lines are dropped: an emitting thread never waits for the disk.
class FileQueue {
public:
    static constexpr std::size_t capacity = 128000;
    static constexpr auto gathering_time = std::chrono::milliseconds(5);

    explicit FileQueue(DailyLogFile file) : file_(std::move(file)) {}

    void push(std::string line, std::chrono::system_clock::time_point time)
    {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            if (lines_.size() >= capacity) return;
            was_empty = lines_.empty();
            lines_.push_back({std::move(line), time});
        }
        // The writer sleeps only on an empty queue; waking it for every line
        // would cost a context switch per event under load.
        if (was_empty) ready_.notify_one();
    }

    // Runs for the life of the process. Lines that arrived together go to the
    // disk in one write per day they belong to. After each write the writer
    // rests briefly, so that under load lines gather into large writes and
    // emitting threads rarely have to wake it.
    void drain()
    {
        std::string chunk;
        for (;;) {
            std::deque<Pending> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !lines_.empty(); });
                batch.swap(lines_);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                chunk += batch[i].line;
                const bool day_ends = i + 1 == batch.size() || utc_day(batch[i + 1].time) != utc_day(batch[i].time);
                if (day_ends) {
                    file_.write(chunk, batch[i].time);
                    chunk.clear();
                }
            }
            std::this_thread::sleep_for(gathering_time);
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

// One write per line and no lock: the kernel keeps a single write whole
// against writes from other threads (pipes up to PIPE_BUF bytes, files and
// terminals entirely), and a lock held across the call would make every
// emitting thread queue behind the slowest console. Only the rest of a write
// cut short by a signal could interleave with another line.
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
        std::string plain = format_log_line(event, false);
        write_stdout(colour_ ? format_log_line(event, true) : plain);
        queue_->push(std::move(plain), event.time);
    }

private:
    LogFilter filter_;
    bool colour_;
    std::shared_ptr<FileQueue> queue_;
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

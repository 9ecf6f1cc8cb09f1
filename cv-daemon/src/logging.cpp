#include "logging.hpp"

#include "console_output.hpp"
#include "cv_common/files.hpp"
#include "cv_config/data_dirs.hpp"
#include "daily_log_file.hpp"
#include "log_line.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace cv_daemon {

namespace {

using cv_common::log::Event;
using cv_common::log::Level;

// System time counts UTC days, so whole days of it are UTC calendar days.
auto utc_day(std::chrono::system_clock::time_point time) { return std::chrono::floor<std::chrono::days>(time); }

// Lines for the log file wait here for the writer thread. When the queue is
// full, new lines are dropped: an emitting thread never waits for the disk.
// The lines are kept as one text, so that queueing a line copies it into a
// buffer that is reused from batch to batch rather than allocating for it.
class FileQueue {
public:
    static constexpr std::size_t capacity = 128000;
    static constexpr auto gathering_time = std::chrono::milliseconds(5);

    explicit FileQueue(DailyLogFile file) : file_(std::move(file)) {}

    void push(std::string_view line, std::chrono::system_clock::time_point time)
    {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.lines >= capacity) return;
            was_empty = waiting_.lines == 0;
            waiting_.add(line, time);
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
        Batch batch;
        for (;;) {
            batch.clear();
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return waiting_.lines > 0; });
                std::swap(batch, waiting_);
            }
            batch.write_to(file_);
            std::this_thread::sleep_for(gathering_time);
        }
    }

private:
    // Lines in arrival order, split into runs of lines from one UTC day.
    class Batch {
    public:
        std::size_t lines = 0;

        void add(std::string_view line, std::chrono::system_clock::time_point time)
        {
            text_ += line;
            ++lines;
            if (runs_.empty() || utc_day(runs_.back().last_time) != utc_day(time)) {
                runs_.push_back({text_.size(), time});
            } else {
                runs_.back() = {text_.size(), time};
            }
        }

        void write_to(DailyLogFile& file) const
        {
            std::size_t start = 0;
            for (const DayRun& run : runs_) {
                file.write(std::string_view(text_).substr(start, run.end - start), run.last_time);
                start = run.end;
            }
        }

        void clear()
        {
            text_.clear();
            runs_.clear();
            lines = 0;
        }

    private:
        struct DayRun {
            std::size_t end;  // offset in the text just past the run
            std::chrono::system_clock::time_point last_time;
        };
        std::string text_;
        std::vector<DayRun> runs_;
    };

    DailyLogFile file_;
    std::mutex mutex_;
    std::condition_variable ready_;
    Batch waiting_;
};

class ConsoleAndFile final : public cv_common::log::Destination {
public:
    ConsoleAndFile(cv_config::LogFilter filter, bool colour, std::shared_ptr<FileQueue> queue)
        : filter_(std::move(filter)), colour_(colour), queue_(std::move(queue)), console_(STDOUT_FILENO)
    {
    }

    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

    void write(const Event& event) override
    {
        // Each thread formats into a buffer of its own, kept between events.
        thread_local std::string line;
        line.clear();
        append_log_line(line, event, false);
        queue_->push(line, event.time);
        if (colour_) {
            line.clear();
            append_log_line(line, event, true);
        }
        if (const std::uint64_t dropped = console_.write(line)) report_dropped_console_lines(dropped);
    }

private:
    // To the file only: the console has just shown that it takes lines again,
    // but a line about its own drops would be the first to go if it stalled.
    void report_dropped_console_lines(std::uint64_t dropped)
    {
        const cv_common::log::Field fields[] = {cv_common::log::display("dropped_lines", dropped)};
        const Event event{std::chrono::system_clock::now(),
                          Level::warn,
                          "cv_daemon",
                          "console output could not take lines without waiting; they went to the file only",
                          fields,
                          {}};
        std::string line;
        append_log_line(line, event, false);
        queue_->push(line, event.time);
    }

    cv_config::LogFilter filter_;
    bool colour_;
    std::shared_ptr<FileQueue> queue_;
    ConsoleOutput console_;
};

// Colour is for a person at a terminal; in a file or a pipe the codes are noise.
bool colour_wanted()
{
    if (::isatty(STDOUT_FILENO) != 1) return false;
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

cv_common::Status init_logging(cv_config::LogFilter filter)
{
    auto dir = cv_config::logs_dir();
    if (!dir) return cv_common::fail(dir.error());
    if (auto created = cv_common::create_dir_all(*dir); !created) return created;

    auto file = DailyLogFile::open(*dir, "corvane.log");
    if (!file) return cv_common::fail(file.error().context("initializing rolling file appender failed"));

    auto queue = std::make_shared<FileQueue>(std::move(*file));
    std::thread([queue] { queue->drain(); }).detach();

    cv_common::log::install(std::make_shared<ConsoleAndFile>(std::move(filter), colour_wanted(), queue));
    return {};
}

}  // namespace cv_daemon

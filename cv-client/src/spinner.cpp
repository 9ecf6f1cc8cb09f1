/*
 * Draws the spinner on a background thread that starts only for a terminal. stop sets stopping_
 * under the mutex, wakes the thread and joins it; the destructor calls stop, so the thread never
 * outlives the object.
 */
#include "spinner.hpp"

#include <chrono>
#include <cstdio>
#include <iterator>

namespace cv_client {

Spinner::Spinner(bool terminal)
{
    if (terminal) thread_ = std::thread([this] { turn(); });
}

Spinner::~Spinner() { stop(); }

void Spinner::stop()
{
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Spinner::turn()
{
    static constexpr char frames[] = {'|', '/', '-', '\\'};
    std::unique_lock lock(mutex_);
    bool drawn = false;
    // A fast first token shows no mark at all.
    for (std::size_t frame = 0;
         !wake_.wait_for(lock, std::chrono::milliseconds(frame == 0 ? 300 : 120), [this] { return stopping_; });
         ++frame) {
        std::fputc(frames[frame % std::size(frames)], stdout);
        std::fputc('\b', stdout);
        std::fflush(stdout);
        drawn = true;
    }
    if (drawn) {
        // A space over the mark and a backspace leave the cursor where it started.
        std::fputs(" \b", stdout);
        std::fflush(stdout);
    }
}

}  // namespace cv_client

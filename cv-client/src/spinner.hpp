#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cv_client {

// A turning mark at the cursor on a terminal while the first token is
// awaited, so a slow start does not look like a hang. Drawn over and rubbed
// out in place; nothing is drawn when standard output is not a terminal.
class Spinner {
public:
    explicit Spinner(bool terminal);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    // Rubs the mark out; the cursor is where it was. Call before writing.
    void stop();

private:
    void turn();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cv_client

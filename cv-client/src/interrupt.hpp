#pragma once

#include <signal.h>

namespace cv_client {

// Ctrl-C sets a flag instead of ending the program while this lives, so that
// a command can end what it started (an answer, a download) and say so.
class InterruptCatcher {
public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // Whether Ctrl-C came since the last reset.
    static bool interrupted();
    static void reset();

private:
    struct sigaction previous_ {};
};

}  // namespace cv_client

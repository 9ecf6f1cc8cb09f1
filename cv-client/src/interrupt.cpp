/*
 * Records SIGINT in an atomic flag while an InterruptCatcher exists; the constructor installs the
 * handler and saves the old action, which the destructor restores.
 */
#include "interrupt.hpp"

#include <atomic>

namespace cv_client {

namespace {

std::atomic<bool> interrupt_seen{false};

extern "C" void on_interrupt(int) { interrupt_seen.store(true); }

}  // namespace

InterruptCatcher::InterruptCatcher()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
}

InterruptCatcher::~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }

bool InterruptCatcher::interrupted() { return interrupt_seen.load(); }

void InterruptCatcher::reset() { interrupt_seen.store(false); }

}  // namespace cv_client

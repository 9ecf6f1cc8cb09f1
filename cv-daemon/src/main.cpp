#include "startup.hpp"

#include "cv_api/io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

namespace {

// Blocking work (model loads and unloads, file copies, hashing, a download's
// finish) waits on disks and must never hold an I/O thread, so it gets a pool
// of its own, sized for many waiting workers rather than for the cores. Its
// timers (a model's keep-alive) wait there too. Generations run on each
// model's own generation thread.
constexpr std::size_t blocking_threads = 64;

}  // namespace

int main(int argc, char** argv)
{
    // One I/O thread per core, each with its own io_context: the startup runs
    // on the first, and connections are dealt to all of them.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::optional<cv_api::IoThreads> io;
    std::optional<boost::asio::thread_pool> blocking_pool;
    std::future<int> status;
    try {
        io.emplace(cores);
        blocking_pool.emplace(blocking_threads);
        status =
            boost::asio::co_spawn(io->context(0), cv_daemon::run_daemon(argc, argv, io->executors(), *blocking_pool),
                                  boost::asio::use_future);
        io->start();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    int exit_status = 1;
    try {
        exit_status = status.get();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Error: %s\n", error.what());
    }
    std::fflush(stdout);
    // Serving threads may still hold connections; the process ends here
    // without unwinding them.
    std::_Exit(exit_status);
}

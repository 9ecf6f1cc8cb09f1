#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Blocking work (generations, file copies, downloads) waits on locks and disks
// and must never hold an I/O thread, so it gets a pool of its own, sized for
// many waiting workers rather than for the cores.
constexpr std::size_t blocking_threads = 64;

}  // namespace

int main(int argc, char** argv)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::optional<boost::asio::io_context> io;
    std::optional<boost::asio::thread_pool> blocking_pool;
    std::vector<std::jthread> io_threads;
    std::future<int> status;
    try {
        io.emplace(static_cast<int>(cores));
        blocking_pool.emplace(blocking_threads);
        status = boost::asio::co_spawn(*io, cv_daemon::run_daemon(argc, argv, *blocking_pool), boost::asio::use_future);
        for (unsigned i = 0; i < cores; ++i) io_threads.emplace_back([&io] { io->run(); });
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

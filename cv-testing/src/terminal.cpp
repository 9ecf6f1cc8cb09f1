/*
 * Runs a program under a pseudo-terminal of 24 rows by 120 columns so a test can type keys into it
 * and read back everything it prints. The constructor forks with forkpty; the parent keeps the
 * master descriptor and the child's pid. read_some appends whatever arrives to output_. wait_for,
 * wait_for_length and read_until repeat it against one steady-clock deadline. wait_for_exit drains
 * output until the program's side closes, then reaps the child and clears pid_, so the destructor
 * then only closes the descriptor.
 */
#include "cv_testing/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace cv_testing {

Terminal::Terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const EnvironmentChanges& changes)
{
    // Built before the fork: the child only execs.
    std::vector<std::string> argv_texts = {program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = child_environment(changes);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = 120;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid_ == 0) {
        // If execve fails, the child exits with 127, which wait_for_exit then returns as an
        // ordinary exit code.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Terminal::~Terminal()
{
    if (pid_ > 0) {
        // The kill and wait happen only while the child has not been reaped, so no zombie is left
        // behind; after wait_for_exit, pid_ is -1 and this is skipped.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void Terminal::type(std::string_view keys)
{
    while (!keys.empty()) {
        const ssize_t written = write(master_, keys.data(), keys.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::system_error(errno, std::generic_category(), "writing to the terminal");
        // A partial write is resumed from the first unwritten byte until every key has been sent.
        keys.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool Terminal::read_some(std::chrono::milliseconds limit)
{
    pollfd ready{master_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(limit.count()));
    // A timeout returns true ("still open") with nothing read; only a poll error returns false.
    if (polled <= 0) return polled == 0;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    // Linux reports EIO once the program has closed its side.
    if (got <= 0) return got < 0 && errno == EINTR;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool Terminal::wait_for(std::string_view text, std::size_t from, std::chrono::milliseconds limit)
{
    // The search starts at `from`, clamped to the output's length, so a caller can skip output it
    // has already matched.
    return read_until([&] { return output_.find(text, std::min(from, output_.size())) != std::string::npos; }, limit);
}

bool Terminal::wait_for_length(std::size_t length, std::chrono::milliseconds limit)
{
    return read_until([&] { return output_.size() >= length; }, limit);
}

bool Terminal::read_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each poll gets only the time left before the deadline, so the whole wait stays within
        // `limit`; a false from read_some means output has ended and stops the wait early.
        if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
}

int Terminal::wait_for_exit()
{
    while (read_some(std::chrono::seconds(60))) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // A signal death maps to 128 plus the signal number: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace cv_testing

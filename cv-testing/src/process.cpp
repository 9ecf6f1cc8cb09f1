/*
 * Process helpers for tests on POSIX systems. child_environment builds a child environment from
 * the current one plus changes. spawn is the shared posix_spawn launcher. run_to_exit connects
 * stdout and stderr to pipes, drains both with poll until they close, then waits for the child and
 * returns its output and exit status. TemporaryDir creates a unique directory and removes it with
 * its contents on destruction.
 */
#include "cv_testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace cv_testing {

namespace {

void check(int result, const char* what)
{
    if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

// Inherited entries whose names appear in changes are dropped; changes that carry a value are then
// appended, and those set to nullopt stay removed. For example, {PATH: "/x", TMP: nullopt}
// replaces PATH and unsets TMP.
std::vector<std::string> child_environment(const EnvironmentChanges& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!changes.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

// The pointers point into the strings, so texts must stay alive and unchanged while they are used;
// the array ends with the nullptr that exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// argv[0] is the program path. posix_spawn reports failure through its return value, which check
// turns into std::system_error.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const EnvironmentChanges& changes, const posix_spawn_file_actions_t& actions)
{
    std::vector<std::string> argv_texts = {program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = child_environment(changes);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    pid_t pid = 0;
    check(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), "posix_spawn");
    return pid;
}

Finished run_to_exit(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const EnvironmentChanges& changes)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "file actions");
    check(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO), "dup2");
    check(posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO), "dup2");
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "stdin");

    pid_t pid = 0;
    try {
        pid = spawn(program, args, changes, actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    Finished finished{};
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open_streams = 2;
    // Both pipes are drained together, so a child that fills one pipe is not left blocked while
    // the other is read.
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            // End of file, or a read error other than EINTR, closes that stream; an interrupted
            // read is retried on the next poll.
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    // The child is reaped only after both streams close. A death by signal is reported as 128 plus
    // the signal number.
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    finished.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return finished;
}

TemporaryDir::TemporaryDir()
{
    // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
    // directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TemporaryDir::~TemporaryDir()
{
    std::error_code ignored;
    // Removes the whole tree, ignoring any error.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace cv_testing

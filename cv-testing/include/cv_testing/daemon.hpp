#pragma once

#include "cv_testing/process.hpp"
#include "cv_testing/test_model.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running the real corvane-daemon binary in end-to-end tests.
namespace cv_testing {

// A loopback port that was free a moment ago, for programs that must be told
// a port before they start and for a port where nobody listens. Another
// process may take it in between: the daemon itself is started with
// `--port 0` and says which port it bound.
std::uint16_t free_loopback_port();

// The per-user folders of a daemon whose HOME is a fresh temporary folder.
class DaemonHome {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path config_file() const;
    std::filesystem::path models_dir() const;
    // The files in the models folder other than the manifest and its lock file.
    std::vector<std::string> library_files() const;
    std::filesystem::path logs_dir() const;
    // Every log file's text, oldest first.
    std::string log_text() const;

private:
    cv_testing::TemporaryDir dir_;
};

// Writes the tiny generated test model into `dir` and returns its path; the
// same file for every call in one test process.
std::filesystem::path tiny_model(const std::filesystem::path& dir);
// The same with a chat family's template and vocabulary.
std::filesystem::path tiny_model(const std::filesystem::path& dir, TestModelChat chat);
// The tiny model with `chat_template` as its chat template, written to `dir`
// under `name`.
std::filesystem::path tiny_model_with_template(const std::filesystem::path& dir, std::string_view name,
                                               const std::string& chat_template);

// Where a daemon's standard output goes: a file that out() reads, or a pipe
// that nobody reads, as an app that starts the daemon and ignores its output.
enum class Console { file, unread_pipe };

// The daemon as a child process with HOME set to `home`, standard output and
// error captured in files, killed when this goes away.
class Daemon {
public:
    Daemon(const DaemonHome& home, const std::vector<std::string>& args, cv_testing::EnvironmentChanges env = {},
           Console console = Console::file);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits for this daemon's startup line, which names the port it bound
    // (also for `--port 0`), then port() gives that port. The listener is
    // bound before the model loads, so requests sent after this wait in the
    // backlog until serving begins. False when the daemon exits first.
    bool wait_until_listening();
    std::uint16_t port() const { return port_; }
    // Waits until the daemon's log holds `text` (the file is written from a
    // queue, so a line may land a moment after the event).
    bool wait_for_log(std::string_view text);
    // The exit status, or 128 + the signal number.
    int wait_for_exit();
    // The same once the daemon has ended; nothing while it runs.
    std::optional<int> exit_status();

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    bool exited();
    // Collects the child's status; false when it has not ended (WNOHANG).
    bool reap(int options);

    const DaemonHome& home_;
    std::size_t earlier_log_size_;  // earlier daemons' lines in the same home
    std::uint16_t port_ = 0;
    cv_testing::TemporaryDir output_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    int unread_pipe_ = -1;  // the reading end, kept open and never read
};

}  // namespace cv_testing

/*
 * Test helpers that launch the daemon binary as a child process against a throwaway home directory
 * and watch it through that home's log files. Daemon spawns the program with HOME pointed at a
 * DaemonHome and stdin read from /dev/null. Its stderr goes to a file in output_, and its stdout
 * goes either to a file there or into a pipe that nobody reads. The port is learned by scanning
 * log text written after construction for the startup line. exited, reap, wait_for_exit and
 * exit_status share pid_ and exit_status_: once the child is reaped, pid_ becomes -1 and the
 * recorded status is kept. tiny_model and tiny_model_with_template write small model files for
 * tests to load.
 */
#include "cv_testing/daemon.hpp"

#include "cv_common/files.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/test_model.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace cv_testing {

namespace {

// Prefix of the log line the daemon writes once it listens; wait_until_listening searches for it
// and endpoint_port reads the port that follows it.
constexpr std::string_view startup_line = "starting Corvane daemon endpoint=http://";

// The port that ends the endpoint field of the startup line at `at`.
std::optional<std::uint16_t> endpoint_port(std::string_view log, std::size_t at)
{
    // Looks past the prefix for the space or newline that ends the endpoint field. A line that is
    // not yet terminated yields nullopt, so a partly written log is retried on the next poll.
    const auto field_end = log.find_first_of(" \n", at + startup_line.size());
    if (field_end == std::string_view::npos) return std::nullopt;
    const auto endpoint = log.substr(at, field_end - at);
    // The port is the text after the last ':'; for example, an endpoint ending in ":8123" gives
    // "8123".
    const auto digits = endpoint.substr(endpoint.rfind(':') + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A non-digit, a value past 65535, or trailing text such as "8123/" all reject the field.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return port;
}

// A file that read_file cannot return is treated as empty text.
std::string read_or_empty(const std::filesystem::path& path)
{
    auto text = cv_common::read_file(path);
    return text ? *text : std::string();
}

}  // namespace

std::uint16_t free_loopback_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::filesystem::path DaemonHome::config_file() const
{
    return path() / "Library/Application Support/Corvane/config.json";
}

std::filesystem::path DaemonHome::models_dir() const { return path() / "Library/Application Support/Corvane/models"; }

std::filesystem::path DaemonHome::logs_dir() const { return path() / "Library/Logs/Corvane"; }

// Concatenates every file in logs_dir in sorted path order. A missing directory gives an empty
// string, because the error_code form of the iterator then yields no entries.
std::string DaemonHome::log_text() const
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir(), error)) files.push_back(entry.path());
    std::ranges::sort(files);
    std::string text;
    for (const auto& file : files) text += read_or_empty(file);
    return text;
}

// Lists the entries in models_dir other than models.json and its lock file, in directory order; a
// missing directory yields an empty list.
std::vector<std::string> DaemonHome::library_files() const
{
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(models_dir(), missing)) {
        const auto name = entry.path().filename();
        if (name != "models.json" && name != "models.json.lock") names.push_back(name.string());
    }
    return names;
}

std::filesystem::path tiny_model(const std::filesystem::path& dir) { return tiny_model(dir, TestModelChat::none); }

std::filesystem::path tiny_model(const std::filesystem::path& dir, TestModelChat chat)
{
    // One temporary directory per process caches each generated variant. write_test_model
    // therefore runs at most once per chat value, and later calls only copy the cached file.
    static const cv_testing::TemporaryDir cache;
    // Any chat value other than none, llama31 or qwen25 maps to the qwen3 file name.
    const std::string name = chat == TestModelChat::none      ? "tiny.gguf"
                             : chat == TestModelChat::llama31 ? "tiny-llama31.gguf"
                             : chat == TestModelChat::qwen25  ? "tiny-qwen25.gguf"
                                                              : "tiny-qwen3.gguf";
    const auto cached = cache.path() / name;
    if (!std::filesystem::exists(cached)) {
        cv_testing::TestModelOptions options;
        options.chat = chat;
        options.output = cached;
        if (auto written = cv_testing::write_test_model(options); !written) {
            throw std::runtime_error("writing the tiny model failed: " + written.error().message());
        }
    }
    const auto target = dir / name;
    // The copy overwrites a same-named file in dir, so each call hands back a fresh copy that can
    // be altered without touching the cache.
    std::filesystem::copy_file(cached, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// Unlike tiny_model, this writes straight into dir on every call with no caching, because the
// output depends on chat_template.
std::filesystem::path tiny_model_with_template(const std::filesystem::path& dir, std::string_view name,
                                               const std::string& chat_template)
{
    cv_testing::TestModelOptions options;
    options.chat_template = chat_template;
    options.output = dir / name;
    if (auto written = cv_testing::write_test_model(options); !written) {
        throw std::runtime_error("writing the tiny model failed: " + written.error().message());
    }
    return options.output;
}

// earlier_log_size_ records how much log text existed before the spawn, so wait_until_listening
// ignores startup lines left by earlier daemons in the same home.
Daemon::Daemon(const DaemonHome& home, const std::vector<std::string>& args, cv_testing::EnvironmentChanges env,
               Console console)
    : home_(home), earlier_log_size_(home.log_text().size())
{
    // emplace keeps any entry the caller already set, so these are only defaults: HOME is the test
    // home, colour is off, and CV_API_KEY is removed from the inherited environment.
    env.emplace("HOME", home.path().string());
    env.emplace("NO_COLOR", "1");
    env.emplace("CV_API_KEY", std::nullopt);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out_file = (output_.path() / "out").string();
    const std::string err_file = (output_.path() / "err").string();
    int pipe_ends[2] = {-1, -1};
    if (console == Console::unread_pipe) {
        // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on stdout reaches
        // it.
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        unread_pipe_ = pipe_ends[0];
        // The read end is kept open but never read, so a child that writes enough to stdout fills
        // the pipe and blocks.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    } else {
        // Otherwise stdout goes to a fresh file in output_, which out() reads back.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // If the spawn fails, the file actions and the pipe's write end are released before
    // rethrowing.
    try {
        pid_ = cv_testing::spawn(CORVANE_DAEMON_PATH, args, env, actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that the child holds the only writer.
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
}

Daemon::~Daemon()
{
    // SIGKILL followed by a blocking reap leaves no zombie; pid_ <= 0 means the child was already
    // reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    if (unread_pipe_ >= 0) ::close(unread_pipe_);
}

// Polls until the child exits or the log gains a startup line past earlier_log_size_. The std::min
// keeps the search start valid if the log has shrunk. Returns true only when a nonzero port was
// parsed and the child is still running.
bool Daemon::wait_until_listening()
{
    poll_until([&] {
        if (exited()) return true;
        const std::string log = home_.log_text();
        const auto at = log.find(startup_line, std::min(earlier_log_size_, log.size()));
        // A startup line whose port does not parse yet sets port_ to 0, so polling goes on.
        if (at != std::string::npos) port_ = endpoint_port(log, at).value_or(0);
        return port_ != 0;
    });
    return port_ != 0 && !exited();
}

bool Daemon::wait_for_log(std::string_view text)
{
    // Searches the whole log, including text written before this daemon started.
    return poll_until([&] { return home_.log_text().find(text) != std::string::npos; });
}

// Non-blocking check that is true once the child has been reaped, either now or earlier.
bool Daemon::exited() { return pid_ <= 0 || reap(WNOHANG); }

// Retries waitpid across EINTR. With WNOHANG, a running child makes waitpid return 0, so this
// returns false. A death by signal is stored as 128 plus the signal number; for example, SIGKILL
// (9) gives 137.
bool Daemon::reap(int options)
{
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (reaped != pid_) return false;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

int Daemon::wait_for_exit()
{
    // Blocks for the child only if it has not been reaped yet.
    if (pid_ > 0) reap(0);
    return exit_status_;
}

std::optional<int> Daemon::exit_status()
{
    if (!exited()) return std::nullopt;
    return exit_status_;
}

// out() stays empty when stdout went to the unread pipe.
std::string Daemon::out() const { return read_or_empty(output_.path() / "out"); }
std::string Daemon::err() const { return read_or_empty(output_.path() / "err"); }

}  // namespace cv_testing

#include "startup.hpp"

#include "command_line.hpp"
#include "cv_common/log.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_config/settings.hpp"
#include "error_report.hpp"
#include "logging.hpp"
#include "serving_startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cv_daemon {

namespace {

using cv_common::Result;
using cv_config::EngineConfig;

void print(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A --model that cannot be read is refused before config.json records it,
// so that the next start does not fail the same way.
cv_common::Status readable_model_file(const std::string& path)
{
    const auto refused = [&](cv_common::Error cause) {
        return cv_common::fail(cv_common::Error("failed to load GGUF model: " + path, std::move(cause)));
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return refused(cv_common::os_error(errno));
    if (!S_ISREG(status.st_mode)) return refused(cv_common::Error("not a regular file"));
    if (::access(path.c_str(), R_OK) != 0) return refused(cv_common::os_error(errno));
    return {};
}

// Merges config.json, the command line and the key from the environment into
// the effective configuration, writing command-line values back to the file.
Result<EngineConfig> effective_config(const Args& args, const std::optional<std::string>& environment_key)
{
    if (args.model) {
        if (auto readable = readable_model_file(*args.model); !readable) return cv_common::fail(readable.error());
    }
    auto config = EngineConfig::load_or_default();
    if (!config) return config;
    args.overlay(*config);
    if (auto saved = config->save(); !saved) return cv_common::fail(saved.error());

    if (!config->api_key) config->api_key = environment_key;
    if (auto valid = config->validate(); !valid) return cv_common::fail(valid.error());
    if (auto bind = config->validate_public_bind(); !bind) return cv_common::fail(bind.error());
    return config;
}

int fail_startup(const cv_common::Error& error)
{
    print(stderr, error_report(error));
    return 1;
}

}  // namespace

boost::asio::awaitable<int> run_daemon(int argc, const char* const* argv,
                                       std::vector<boost::asio::any_io_executor> io_executors,
                                       boost::asio::thread_pool& blocking_pool)
{
    if (auto dirs = cv_config::ensure_dirs(); !dirs) co_return fail_startup(dirs.error());
    // Read once, here; an unusable value is reported only after the command
    // line, so that --help and --version answer whatever the environment holds.
    auto reading = cv_config::read_settings(cv_config::process_environment());
    auto filter = reading ? reading->settings.log_filter : cv_config::LogFilter::default_filter();
    if (auto logging = init_logging(std::move(filter)); !logging) co_return fail_startup(logging.error());

    auto parsed = parse_command_line(argc, argv);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        print(early->status == 0 ? stdout : stderr, early->text);
        co_return early->status;
    }
    if (!reading) co_return fail_startup(reading.error());
    for (const std::string& warning : reading->warnings) {
        cv_common::log::emit(cv_common::log::Level::warn, "cv_daemon", warning);
    }
    cv_config::Settings& settings = reading->settings;
    const auto& args = std::get<Args>(parsed);
    auto config = effective_config(args, settings.api_key);
    if (!config) co_return fail_startup(config.error());

    const std::uint16_t port = args.listen_port(*config);
    co_return fail_startup(
        co_await serve_daemon(std::move(*config), port, std::move(settings), std::move(io_executors), blocking_pool));
}

}  // namespace cv_daemon

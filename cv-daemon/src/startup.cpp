#include "startup.hpp"

#include "command_line.hpp"
#include "cv_common/text.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_llama/llama_cpp/rpc_workers.hpp"
#include "cv_llama/llama_cpp/settings.hpp"
#include "error_report.hpp"
#include "logging.hpp"
#include "serving_startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cv_daemon {

namespace {

using cv_common::Result;
using cv_config::EngineConfig;

void print(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Merges config.json, the command line and the environment into the
// effective configuration, writing command-line values back to the file.
Result<EngineConfig> effective_config(const Args& args)
{
    // The key may be saved with the configuration, which must stay readable.
    const char* key = std::getenv("CV_API_KEY");
    if (key != nullptr && !cv_common::is_valid_utf8(key)) return cv_common::fail("CV_API_KEY must be valid UTF-8");

    auto config = EngineConfig::load_or_default();
    if (!config) return config;
    args.overlay(*config);
    if (auto saved = config->save(); !saved) return cv_common::fail(saved.error());

    if (!config->api_key) {
        if (key != nullptr && !cv_common::is_blank(key)) config->api_key = key;
    }
    if (auto valid = config->validate(); !valid) return cv_common::fail(valid.error());
    if (auto bind = config->validate_public_bind(); !bind) return cv_common::fail(bind.error());
    // Read again at model load; checked here so a typo fails before anything is bound.
    namespace llama_cpp = cv_llama::llama_cpp;
    if (auto workers = llama_cpp::rpc_workers_setting(llama_cpp::environment_value("CV_LLAMA_RPC")); !workers) {
        return cv_common::fail(workers.error());
    }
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
    if (auto logging = init_logging(); !logging) co_return fail_startup(logging.error());

    auto parsed = parse_command_line(argc, argv);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        print(early->status == 0 ? stdout : stderr, early->text);
        co_return early->status;
    }
    const auto& args = std::get<Args>(parsed);
    auto config = effective_config(args);
    if (!config) co_return fail_startup(config.error());

    const std::uint16_t port = args.listen_port(*config);
    co_return fail_startup(co_await serve_daemon(std::move(*config), port, std::move(io_executors), blocking_pool));
}

}  // namespace cv_daemon

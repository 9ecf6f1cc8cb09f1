/*
 * Parses the daemon's command line with CLI11 into an Args value, or into an EarlyExit for help,
 * version or a usage error. Each value option fills an optional only when it is given, so
 * Args::overlay can later copy just those fields onto a stored EngineConfig. Arguments are checked
 * for UTF-8 before CLI11 sees them. After parsing, any single-value option given more than once is
 * refused.
 */
#include "command_line.hpp"

#include "cv_common/text.hpp"
#include "cv_common/version.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <concepts>

namespace cv_daemon {

namespace {

// Binds a text option through a callback that copies the given string into target; if the option
// is never given, target stays empty.
CLI::Option* add_value(CLI::App& app, const char* name, const char* value_name, std::optional<std::string>& target,
                       const char* description)
{
    return app
        .add_option_function<std::string>(
            name, [&target](const std::string& value) { target = value; }, description)
        ->type_name(value_name);
}

// Unsigned decimal integers only: no sign, no fraction, nothing that does not fit.
template <std::unsigned_integral T>
CLI::Option* add_value(CLI::App& app, const char* name, const char* value_name, std::optional<T>& target,
                       const char* description)
{
    // The callback parses the text itself instead of letting CLI11 convert it, so only plain
    // decimal digits are accepted for T.
    return app
        .add_option_function<std::string>(
            name,
            [&target, name](const std::string& text) {
                T value{};
                const char* end = text.data() + text.size();
                // For an unsigned type, from_chars refuses a leading "+" or "-" and reports
                // result_out_of_range on overflow, e.g. "65536" for a std::uint16_t port.
                const auto [stop, error] = std::from_chars(text.data(), end, value);
                // Requiring stop == end refuses trailing text, e.g. "80x" stops at x. The thrown
                // ConversionError is a CLI::ParseError, so parse_command_line turns it into a
                // usage error.
                if (text.empty() || error != std::errc{} || stop != end) throw CLI::ConversionError(text, name);
                target = value;
            },
            description)
        ->type_name(value_name);
}

// A usage error exits with status 2: the message, a blank line, then the full help text.
EarlyExit usage_error(const CLI::App& app, const std::string& message)
{
    return {2, "error: " + message + "\n\n" + app.help()};
}

}  // namespace

void Args::overlay(cv_config::EngineConfig& config) const
{
    if (host) config.host = *host;
    // A port of 0 is never stored; listen_port returns 0 for this run instead, so the configured
    // port survives for later starts.
    if (port && *port != 0) config.port = *port;
    if (model) config.model_path = *model;
    if (model_id) config.default_model_id = *model_id;
    if (api_key) config.api_key = *api_key;
    if (!cors_origins.empty()) config.cors_origins = cors_origins;
    // The flag can only switch exposure on; when it is absent, the stored value is kept.
    if (expose_model_path) config.expose_model_path = true;
    if (max_request_bytes) config.max_request_bytes = *max_request_bytes;
    if (max_concurrent_requests) config.max_concurrent_requests = *max_concurrent_requests;
    if (requests_per_minute) config.requests_per_minute = *requests_per_minute;
}

std::variant<Args, EarlyExit> parse_command_line(int argc, const char* const* argv)
{
    Args args;
    CLI::App app{"Serves a GGUF model over an HTTP API. Options given here are saved to config.json for later starts.",
                 std::string(program_name)};
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("-V,--version", std::string(program_name) + " " + std::string(cv_common::version),
                         "print the version and exit");

    const std::vector<CLI::Option*> single = {
        add_value(app, "--host", "HOST", args.host,
                  "address to listen on (default 127.0.0.1); any other than loopback needs an API key"),
        add_value(app, "--port", "PORT", args.port, "TCP port to listen on (default 38180)"),
        add_value(app, "--model", "MODEL", args.model, "path of the GGUF model file to serve"),
        add_value(app, "--model-id", "MODEL_ID", args.model_id,
                  "id the --model file is served and reported under (default local-gguf)"),
        add_value(app, "--api-key", "API_KEY", args.api_key,
                  "bearer key that every request must carry (else CV_API_KEY)"),
    };
    // Each occurrence takes exactly one value, and take_all keeps the values from every repeat, so
    // two --cors-origin options give two origins.
    app.add_option("--cors-origin", args.cors_origins, "browser origin allowed to call the API; repeat for more")
        ->type_name("CORS_ORIGINS")
        ->expected(1)
        ->take_all();
    // disable_flag_override refuses a value attached to the flag, such as
    // --expose-model-path=false.
    const std::vector<CLI::Option*> more = {
        app.add_flag("--expose-model-path", args.expose_model_path, "show model file paths in API answers")
            ->disable_flag_override(),
        add_value(app, "--max-request-bytes", "MAX_REQUEST_BYTES", args.max_request_bytes,
                  "largest request body accepted"),
        add_value(app, "--max-concurrent-requests", "MAX_CONCURRENT_REQUESTS", args.max_concurrent_requests,
                  "requests served at once; more wait"),
        add_value(app, "--requests-per-minute", "REQUESTS_PER_MINUTE", args.requests_per_minute,
                  "requests allowed per minute; 0 for no limit"),
    };

    // Starts at 1 to skip the program name; a bad argument is reported by its position, not by its
    // text.
    for (int i = 1; i < argc; ++i) {
        if (!cv_common::is_valid_utf8(argv[i]))
            return usage_error(app, "invalid UTF-8 in argument " + std::to_string(i));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return EarlyExit{0, app.help()};
    } catch (const CLI::CallForVersion&) {
        return EarlyExit{0, std::string(program_name) + " " + std::string(cv_common::version) + "\n"};
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error.what());
    }
    // Only the options in single and more are counted, so --cors-origin, which is in neither list,
    // may repeat.
    for (const auto* options : {&single, &more}) {
        for (const CLI::Option* option : *options) {
            if (option->count() > 1)
                return usage_error(app, "the option '" + option->get_name() + "' cannot be used multiple times");
        }
    }
    return args;
}

}  // namespace cv_daemon

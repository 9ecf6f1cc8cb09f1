// corvane: the command-line client of corvane-daemon.

#include "cv_client/address.hpp"
#include "cv_client/commands.hpp"
#include "cv_client/terminal_text.hpp"

#include "cv_common/version.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace {

// Unset and empty both give nullopt, so an empty CORVANE_HOST counts as unset.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// One line on standard error, whatever the message holds: it may quote the
// daemon, so it is made safe for the terminal.
int failed(std::string message)
{
    // Line breaks become spaces first, so the message stays on the single "corvane:" line.
    std::ranges::replace(message, '\n', ' ');
    fmt::print(stderr, "corvane: {}\n", cv_client::terminal_safe(message));
    return 1;
}

// A mistyped or missing command names the commands there are.
int usage_failure(CLI::App& app, const std::string& message)
{
    fmt::print(stderr, "corvane: {}\ncommands:\n", message);
    // The always-true filter lists every subcommand, each name padded to 9 columns before its
    // description.
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        fmt::print(stderr, "  {:<9}{}\n", command->get_name(), command->get_description());
    }
    fmt::print(stderr, "`corvane COMMAND --help` tells more\n");
    // Exit code 2 marks a usage error; failed returns 1 for errors at run time.
    return 2;
}

// Without CV_CLIENT_TIMEOUT the default Limits stand. Only silence can change: "45" gives 45 s,
// while "0", "-1", "30s", " 5" and values too large for unsigned are refused.
cv_common::Result<cv_client::Limits> limits_from(std::optional<std::string> timeout)
{
    cv_client::Limits limits;
    if (!timeout) return limits;
    unsigned seconds = 0;
    const char* end = timeout->data() + timeout->size();
    const auto [stop, error] = std::from_chars(timeout->data(), end, seconds);
    if (error != std::errc{} || stop != end || seconds == 0) {
        return cv_common::fail("CV_CLIENT_TIMEOUT must be a whole number of seconds above zero, not '" + *timeout +
                               "'");
    }
    limits.silence = std::chrono::seconds(seconds);
    return limits;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace cv_client;
    CLI::App app("corvane: talk to a running corvane-daemon", "corvane");
    app.set_version_flag("--version", std::string(cv_common::version));
    // Exactly one command is required. fallthrough lets --host and --port come after the command
    // and still reach the parent.
    app.require_subcommand(1);
    app.fallthrough();
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    app.add_option("--host", host, "the daemon's host or URL (default: CORVANE_HOST, else http://127.0.0.1:38180)");
    app.add_option("--port", port, "the daemon's port");

    auto* status = app.add_subcommand("status", "show the daemon, its model and runtime");
    bool as_json = false;
    auto* ls = app.add_subcommand("ls", "list the model library");
    ls->add_flag("--json", as_json, "print the library as JSON");

    // These variables are shared by several commands, which works because only one command is
    // parsed.
    std::string source, id, new_name;
    AddOptions add;
    bool detach = false;
    auto* pull = app.add_subcommand("pull", "download a model into the library, with progress; Ctrl-C cancels it");
    pull->add_option("URL", source, "the GGUF file's URL")->required();
    pull->add_flag("--detach", detach, "start the download, print its id and leave it running in the daemon");
    auto* cancel = app.add_subcommand("cancel", "cancel a running download");
    cancel->add_option("ID", id, "the download's id, as `pull --detach` prints it")->required();
    auto* import = app.add_subcommand("import", "copy a GGUF file on the daemon's machine into the library");
    import->add_option("PATH", source, "the GGUF file")->required();
    // pull and import fill the same AddOptions.
    for (auto* adding : {pull, import}) {
        adding->add_option("--name", add.name, "display name");
        adding->add_flag("--default", add.set_default, "make it the default model");
    }
    auto* rename = app.add_subcommand("rename", "rename a model");
    rename->add_option("ID", id)->required();
    rename->add_option("NAME", new_name)->required();
    auto* make_default = app.add_subcommand("default", "make a model the default, served from the next request on");
    make_default->add_option("ID", id)->required();
    bool keep_file = false;
    auto* rm = app.add_subcommand("rm", "remove a model from the library");
    rm->add_option("ID", id)->required();
    rm->add_flag("--keep-file", keep_file, "keep the model file on disk");

    auto* ps = app.add_subcommand("ps", "list the models in memory");
    auto* show = app.add_subcommand("show", "describe a library model: architecture, size, context, template");
    show->add_option("ID", id)->required();
    auto* load = app.add_subcommand("load", "load a library model into memory");
    load->add_option("ID", id)->required();
    auto* unload = app.add_subcommand("unload", "unload a model from memory (refused while it answers)");
    unload->add_option("ID", id)->required();

    std::optional<std::string> prompt;
    ChatOptions chat_options;
    auto* run =
        app.add_subcommand("run", "answer one prompt, followed by any text piped in; on a terminal without one, chat");
    run->add_option("PROMPT", prompt, "the prompt");
    auto* chat_command = app.add_subcommand("chat", "an interactive conversation (/help in it lists its commands)");
    for (auto* talking : {run, chat_command}) {
        talking->add_option("-m,--model", chat_options.model,
                            "the library model that answers (default: the served one)");
        talking->add_option("--system", chat_options.system, "a system message");
        talking->add_option("--temperature", chat_options.temperature, "sampling temperature (0 to 2)");
        talking->add_option("--max-tokens", chat_options.max_tokens, "longest answer, in tokens");
        talking->add_flag("--verbose", chat_options.verbose,
                          "after each answer, the prompt's and the generation's tokens per second");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports a mistyped command as a missing one.
        if (app.get_subcommands().empty() && error.get_name() == "RequiredError") {
            // remaining() holds the words CLI11 did not take. The first one that is not an option
            // is taken as the mistyped command and cleaned, because usage_failure prints it as
            // given.
            const auto remaining = app.remaining();
            const auto word =
                std::ranges::find_if(remaining, [](const std::string& arg) { return !arg.starts_with('-'); });
            return usage_failure(app, word == remaining.end() ? "a command is required"
                                                              : "unknown command '" + terminal_safe(*word) + "'");
        }
        // app.exit prints the help, version or error and returns 0 for --help and --version. Every
        // other parse error maps to exit code 2.
        return app.exit(error) == 0 ? 0 : 2;
    }

    auto url = daemon_url(environment("CORVANE_HOST"), host, port);
    if (!url) return failed(url.error().message());
    auto key = environment("CV_API_KEY");
    // The key goes into a header line, which a line break would end early.
    if (key && std::ranges::any_of(*key, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; })) {
        return failed("CV_API_KEY holds a control character, which an HTTP header cannot carry");
    }
    auto limits = limits_from(environment("CV_CLIENT_TIMEOUT"));
    if (!limits) return failed(limits.error().message());
    // The client is built only after parsing and checking, so --help and input errors never set up
    // libcurl.
    DaemonClient client(*url, std::move(key), *limits);

    cv_common::Status outcome;
    if (status->parsed()) {
        outcome = show_status(client);
    } else if (ls->parsed()) {
        outcome = list_models(client, as_json);
    } else if (pull->parsed()) {
        outcome = pull_model(client, source, add, detach);
    } else if (cancel->parsed()) {
        outcome = cancel_download(client, id);
        // The id is made safe because it is printed as the user typed it.
        if (outcome) fmt::print("cancelled the download {}\n", terminal_safe(id));
    } else if (import->parsed()) {
        outcome = import_model(client, source, add);
    } else if (rename->parsed()) {
        outcome = rename_model(client, id, new_name);
    } else if (make_default->parsed()) {
        outcome = set_default_model(client, id);
    } else if (rm->parsed()) {
        outcome = remove_model(client, id, keep_file);
    } else if (ps->parsed()) {
        outcome = list_loaded(client);
    } else if (show->parsed()) {
        outcome = show_model(client, id);
    } else if (load->parsed()) {
        outcome = load_model(client, id);
    } else if (unload->parsed()) {
        outcome = unload_model(client, id);
    } else if (run->parsed()) {
        outcome = run_prompt(client, prompt, chat_options);
    } else if (chat_command->parsed()) {
        outcome = chat(client, chat_options);
    }
    // Every failed command ends with one line on standard error and exit code 1.
    if (!outcome) return failed(outcome.error().message());
    return 0;
}

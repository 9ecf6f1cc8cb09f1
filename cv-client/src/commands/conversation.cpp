/*
 * Runs the `run` and `chat` commands. run_prompt answers one prompt, joined with any text piped
 * in, and hands over to chat when there is no prompt and standard input is a terminal. chat keeps
 * a Conversation of past turns, reads each message through a LineEditor, handles slash commands
 * locally, and streams the answer to every other message with Ctrl-C able to stop it. A turn is
 * stored only after an answer with text, so each request holds whole user and assistant pairs.
 */
#include "answer.hpp"
#include "line_editor.hpp"

#include "../interrupt.hpp"
#include "cv_client/commands.hpp"
#include "cv_client/terminal_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

namespace cv_client {

namespace {

constexpr std::string_view fence = R"(""")";

constexpr std::string_view chat_help =
    "/help          this list\n"
    "/bye           end the conversation (Ctrl-D does too)\n"
    "/clear         forget the conversation so far; the system message stays\n"
    "/system TEXT   set the system message (alone: show it)\n"
    "\"\"\"            begin a message of several lines; end it with \"\"\" at the end of a line\n"
    "Ctrl-C stops an answer; Up and Down go through the lines typed before.\n";

// The system message first, then the turns.
class Conversation {
public:
    explicit Conversation(std::optional<std::string> system) : system_(std::move(system)) {}

    // Builds the messages for one request without storing the new message; the message is stored
    // only through add_turn once it has been answered.
    std::vector<Message> with(std::string user) const
    {
        std::vector<Message> messages;
        if (system_) messages.push_back({"system", *system_});
        messages.insert(messages.end(), turns_.begin(), turns_.end());
        messages.push_back({"user", std::move(user)});
        return messages;
    }
    void add_turn(std::string user, std::string assistant)
    {
        turns_.push_back({"user", std::move(user)});
        turns_.push_back({"assistant", std::move(assistant)});
    }
    // Only the turns are dropped; the system message stays.
    void clear() { turns_.clear(); }
    void set_system(std::string text) { system_ = std::move(text); }
    const std::optional<std::string>& system() const { return system_; }

private:
    std::optional<std::string> system_;
    std::vector<Message> turns_;
};

// A message: one line, or the lines from one fence to the next. Nothing when
// the input ends; an empty message when Ctrl-C abandons it.
std::optional<std::string> read_message(LineEditor& editor, bool terminal)
{
    auto first = editor.read(terminal ? "> " : "");
    if (first.kind == LineEditor::Line::Kind::ended) return std::nullopt;
    if (first.kind == LineEditor::Line::Kind::interrupted) return std::string();
    // Only a line that begins with the fence opens a message of several lines.
    if (!first.text.starts_with(fence)) return first.text;
    std::string_view rest = std::string_view(first.text).substr(fence.size());
    // A fence opened and closed on one line, e.g. """hi""", yields "hi". A line that is only the
    // fence has an empty rest, so it opens a message of several lines instead of closing at once.
    if (rest.size() >= fence.size() && rest.ends_with(fence))
        return std::string(rest.substr(0, rest.size() - fence.size()));
    std::vector<std::string> lines;
    if (!rest.empty()) lines.emplace_back(rest);
    while (true) {
        auto line = editor.read(terminal ? "... " : "");
        if (line.kind == LineEditor::Line::Kind::ended) return std::nullopt;
        if (line.kind == LineEditor::Line::Kind::interrupted) return std::string();
        const bool last = line.text.ends_with(fence);
        if (last) line.text.resize(line.text.size() - fence.size());
        // Text before the closing fence is kept, but a closing line that is only the fence adds no
        // empty last line; blank lines inside the message are kept.
        if (!last || !line.text.empty()) lines.push_back(std::move(line.text));
        if (last) return fmt::format("{}", fmt::join(lines, "\n"));
    }
}

// A line that is a command: a slash, letters, then nothing or a space and
// the argument. Other lines that start with a slash ("/usr/lib?") are prompts.
std::optional<std::pair<std::string, std::string>> as_command(std::string_view line)
{
    if (!line.starts_with('/')) return std::nullopt;
    const auto end = line.find(' ');
    // The name runs from after the slash to the first space, or to the end; e.g. "/system be
    // brief" gives ("system", "be brief"), while "/usr/lib?" fails the letters test.
    const std::string_view name = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
    const std::string_view argument = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    return std::pair{std::string(name), std::string(argument)};
}

}  // namespace

cv_common::Status run_prompt(DaemonClient& client, std::optional<std::string> prompt, const ChatOptions& options)
{
    if (!prompt && isatty(STDIN_FILENO) == 1) return chat(client, options);
    std::string text = prompt.value_or("");
    // Text piped or redirected in follows the prompt ("corvane run 'Sum this
    // up' < notes.txt"). A terminal or /dev/null is not read.
    struct stat input {};
    // Standard input is read unless it is a character device, which covers a terminal and
    // /dev/null; a failed fstat skips it too.
    if (fstat(STDIN_FILENO, &input) == 0 && !S_ISCHR(input.st_mode)) {
        const std::string piped(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
        // E.g. the prompt "Sum this up" with piped "notes" becomes "Sum this up\n\nnotes"; without
        // a prompt, the piped text alone is sent.
        if (!piped.empty()) text = text.empty() ? piped : text + "\n\n" + piped;
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return cv_common::fail("nothing to answer: give a prompt, or pipe the text in");
    }
    auto model = served_model(client, options);
    if (!model) return std::unexpected(model.error());
    // Not stoppable: run creates no InterruptCatcher, and a stoppable answer needs one alive.
    auto answer = stream_answer(client, *model, Conversation(options.system).with(std::move(text)), options, false);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

cv_common::Status chat(DaemonClient& client, const ChatOptions& options)
{
    auto model = served_model(client, options);
    if (!model) return std::unexpected(model.error());
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) {
        fmt::print("chatting with {}; /help lists the commands, Ctrl-D ends the conversation\n", terminal_safe(*model));
    }
    std::fflush(stdout);

    // Kept alive for the whole loop, as the stoppable answers below require.
    InterruptCatcher catcher;
    // History is kept only when input is a terminal.
    LineEditor editor(terminal ? history_file() : std::nullopt);
    Conversation conversation(options.system);
    while (auto message = read_message(editor, terminal)) {
        // A blank message, including one abandoned with Ctrl-C, sends nothing; after a Ctrl-C, a
        // newline moves past the abandoned prompt.
        if (message->find_first_not_of(" \t\n") == std::string::npos) {
            if (InterruptCatcher::interrupted()) fmt::print("\n");
            continue;
        }
        if (auto command = as_command(*message)) {
            const auto& [name, argument] = *command;
            if (name == "bye") return {};
            if (name == "help") {
                fmt::print("{}", chat_help);
            } else if (name == "clear") {
                conversation.clear();
                fmt::print("the conversation so far is forgotten\n");
            } else if (name == "system" && !argument.empty()) {
                // The new system message applies from the next request on, together with the turns
                // already kept.
                conversation.set_system(argument);
                fmt::print("system message set\n");
            } else if (name == "system") {
                fmt::print("{}\n", conversation.system() ? terminal_safe(*conversation.system(), Lines::multiple)
                                                         : "no system message");
            } else {
                fmt::print("unknown command /{}; /help lists the commands\n", name);
            }
            std::fflush(stdout);
            continue;
        }
        auto answer = stream_answer(client, *model, conversation.with(*message), options, true);
        // A failed answer is reported on one line and the conversation goes on without storing the
        // message.
        if (!answer) {
            std::string error = answer.error().message();
            std::ranges::replace(error, '\n', ' ');
            fmt::print(stderr, "corvane: {}\n", terminal_safe(error));
            continue;
        }
        // Stopped before its first word, the question is taken back: an empty
        // answer in the conversation would be refused with every later message.
        if (!answer->text.empty()) conversation.add_turn(std::move(*message), std::move(answer->text));
    }
    // Ends the prompt line that is left open when Ctrl-D ends the input.
    if (terminal) fmt::print("\n");
    return {};
}

}  // namespace cv_client

#include "cv_client/commands.hpp"
#include "cv_client/event_reader.hpp"

#include "cv_common/json_writer.hpp"

#include <editline/readline.h>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <vector>

namespace cv_client {

namespace {

struct Message {
    std::string role;
    std::string content;
};

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) { interrupted.store(true); }

// Ctrl-C stops the answer being streamed, not the program, while this lives.
class InterruptCatcher {
public:
    InterruptCatcher()
    {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction previous_ {};
};

// The id the daemon serves, which chat requests name.
cv_common::Result<std::string> served_model(DaemonClient& client)
{
    auto models = json_answer(client.get("/v1/models"));
    if (!models) return std::unexpected(models.error());
    const auto* data = member(*models, "data");
    if (!data || data->items.empty()) return cv_common::fail("the daemon serves no model");
    return string_member(data->items.front(), "id");
}

std::string chat_request(const std::string& model, const std::vector<Message>& messages, const ChatOptions& options)
{
    cv_common::json::Writer json;
    json.begin_object().key("model").string(model).key("messages").begin_array();
    for (const auto& message : messages) {
        json.begin_object().key("role").string(message.role).key("content").string(message.content).end_object();
    }
    json.end_array();
    if (options.temperature) json.key("temperature").number(*options.temperature);
    if (options.max_tokens) json.key("max_tokens").number(std::uint64_t{*options.max_tokens});
    json.key("stream").boolean(true).end_object();
    return json.take();
}

// Streams one answer to standard output as it arrives and returns its text.
// With `stoppable`, Ctrl-C ends it early; the connection is closed, so the
// daemon stops generating.
cv_common::Result<std::string> stream_answer(DaemonClient& client, const std::string& model,
                                             const std::vector<Message>& messages, const ChatOptions& options,
                                             bool stoppable)
{
    std::string answer;
    std::optional<cv_common::Error> failure;
    bool done = false;
    EventReader events([&](const Event& event) {
        if (event.data == "[DONE]") {
            done = true;
            return false;
        }
        auto chunk = cv_common::json::parse(event.data);
        if (!chunk) {
            failure = cv_common::Error("the daemon sent an event that is not JSON: " + event.data);
            return false;
        }
        if (const auto* error = member(*chunk, "error")) {
            failure = cv_common::Error(string_member(*error, "message"));
            return false;
        }
        const auto* choices = member(*chunk, "choices");
        if (!choices || choices->items.empty()) return true;
        const auto* delta = member(choices->items.front(), "delta");
        const std::string piece = delta ? string_member(*delta, "content") : std::string();
        std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fflush(stdout);
        answer += piece;
        return true;
    });
    interrupted.store(false);
    auto result = client.post_streamed(
        "/v1/chat/completions", chat_request(model, messages, options),
        [&](std::string_view bytes) { return events.feed(bytes); },
        [stoppable] { return stoppable && interrupted.load(); });
    if (!result) return std::unexpected(result.error());
    // Stopped before the answer began: there is nothing to show but that.
    if (stoppable && interrupted.load()) return answer;
    if (result->status != 200) return std::unexpected(answer_error(*result));
    if (failure) return std::unexpected(*failure);
    if (!done && !(stoppable && interrupted.load())) return cv_common::fail("the answer ended before it was complete");
    return answer;
}

std::vector<Message> opening(const ChatOptions& options)
{
    std::vector<Message> messages;
    if (options.system) messages.push_back({"system", *options.system});
    return messages;
}

}  // namespace

cv_common::Status run_prompt(DaemonClient& client, std::optional<std::string> prompt, const ChatOptions& options)
{
    if (!prompt) {
        prompt.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto model = served_model(client);
    if (!model) return std::unexpected(model.error());
    auto messages = opening(options);
    messages.push_back({"user", std::move(*prompt)});
    auto answer = stream_answer(client, *model, messages, options, false);
    if (!answer) return std::unexpected(answer.error());
    fmt::print("\n");
    return {};
}

cv_common::Status chat(DaemonClient& client, const ChatOptions& options)
{
    auto model = served_model(client);
    if (!model) return std::unexpected(model.error());
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) fmt::print("chatting with {}; Ctrl-C stops an answer, Ctrl-D ends the conversation\n", *model);
    std::fflush(stdout);

    InterruptCatcher catcher;
    auto messages = opening(options);
    while (true) {
        interrupted.store(false);
        char* raw = readline(terminal ? "> " : "");
        if (!raw) {
            // Ctrl-C at the prompt gives a fresh prompt; Ctrl-D (end of input) ends.
            if (interrupted.load()) {
                fmt::print("\n");
                continue;
            }
            if (terminal) fmt::print("\n");
            return {};
        }
        std::string line(raw);
        std::free(raw);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        add_history(line.c_str());
        messages.push_back({"user", line});
        auto answer = stream_answer(client, *model, messages, options, true);
        if (!answer) {
            messages.pop_back();
            fmt::print("\n");
            std::fflush(stdout);
            fmt::print(stderr, "corvane: {}\n", answer.error().message());
            continue;
        }
        const bool stopped = interrupted.load();
        fmt::print("{}", stopped ? "\n[stopped]\n" : "\n");
        std::fflush(stdout);
        messages.push_back({"assistant", std::move(*answer)});
    }
}

}  // namespace cv_client

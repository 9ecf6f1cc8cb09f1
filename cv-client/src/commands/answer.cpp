/*
 * Sends one chat completion request to the daemon and prints the streamed answer as it arrives.
 * chat_request builds the JSON body with streaming on. stream_answer feeds the raw bytes through
 * an EventReader whose callback parses each event, writes each text piece through TerminalText,
 * and records the end marker, an error or the usage figures in locals it captures by reference.
 * After the stream closes, those locals are checked in a fixed order to choose the result.
 * served_model supplies the model id when none was chosen.
 */
#include "answer.hpp"

#include "../interrupt.hpp"
#include "../spinner.hpp"
#include "cv_client/display.hpp"
#include "cv_client/event_reader.hpp"
#include "cv_client/terminal_text.hpp"

#include "cv_common/json_writer.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cv_client {

namespace {

using Clock = std::chrono::steady_clock;

// Usage figures are asked for only with verbose, because they only feed the speed report printed
// at the end.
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
    json.key("stream").boolean(true);
    if (options.verbose) json.key("stream_options").begin_object().key("include_usage").boolean(true).end_object();
    return json.end_object().take();
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

cv_common::Result<std::string> served_model(DaemonClient& client, const ChatOptions& options)
{
    // Without a chosen model, the first entry of /v1/models is used; a missing or empty data array
    // fails.
    if (options.model) return *options.model;
    auto models = json_answer(client.get("/v1/models"));
    if (!models) return std::unexpected(models.error());
    const auto* data = member(*models, "data");
    if (!data || data->items.empty()) return cv_common::fail("the daemon serves no model");
    return string_member(data->items.front(), "id");
}

cv_common::Result<Answered> stream_answer(DaemonClient& client, const std::string& model,
                                          const std::vector<Message>& messages, const ChatOptions& options,
                                          bool stoppable)
{
    Answered answer;
    std::optional<cv_common::Error> failure;
    std::optional<GenerationTimes> times;
    bool done = false;
    TerminalText shown(Lines::multiple);
    Spinner spinner(isatty(STDOUT_FILENO) == 1);
    const auto sent = Clock::now();
    std::optional<Clock::time_point> first_token;
    Clock::time_point last_token{};
    // The callback returns false on the end marker or on a failure, and true to keep reading.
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
        // Usage is kept only after a first token, because the prompt time runs from sending to
        // that token; e.g. sent at 0 s, first token at 1.5 s and last at 4 s give 1.5 s of prompt
        // and 2.5 s of generation.
        if (const auto* usage = member(*chunk, "usage"); usage && first_token) {
            const auto* details = member(*usage, "prompt_tokens_details");
            times = GenerationTimes{
                .prompt_tokens = unsigned_member(*usage, "prompt_tokens").value_or(0),
                .cached_tokens = details ? unsigned_member(*details, "cached_tokens").value_or(0) : 0,
                .generated_tokens = unsigned_member(*usage, "completion_tokens").value_or(0),
                .prompt_seconds = seconds_between(sent, *first_token),
                .generation_seconds = seconds_between(*first_token, last_token),
            };
        }
        const auto* choices = member(*chunk, "choices");
        if (!choices || choices->items.empty()) return true;
        const auto* delta = member(choices->items.front(), "delta");
        const std::string piece = delta ? string_member(*delta, "content") : std::string();
        // A chunk whose delta carries no text neither moves the token clocks nor stops the
        // spinner.
        if (piece.empty()) return true;
        last_token = Clock::now();
        if (!first_token) {
            first_token = last_token;
            spinner.stop();
        }
        // Only the printed copy passes through TerminalText; answer.text keeps the raw pieces for
        // the conversation.
        const std::string text = shown.feed(piece);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        answer.text += piece;
        return true;
    });
    // Clearing the flag first keeps a Ctrl-C from an earlier prompt from stopping this answer at
    // once.
    InterruptCatcher::reset();
    auto result = client.post_streamed(
        "/v1/chat/completions", chat_request(model, messages, options),
        [&](std::string_view bytes) { return events.feed(bytes); },
        [stoppable] { return stoppable && InterruptCatcher::interrupted(); });
    // The spinner is stopped again here in case no token ever arrived.
    spinner.stop();
    fmt::print("{}", shown.finish());
    answer.stopped = stoppable && InterruptCatcher::interrupted();
    // An answer begun ends its line, so that what follows starts on a line of its own.
    fmt::print("{}", answer.stopped ? "\n[stopped]\n" : first_token ? "\n" : "");
    std::fflush(stdout);
    // A transport failure is reported first. A stopped answer then returns what it has before the
    // status and stream checks, because a stop cuts the stream short.
    if (!result) return std::unexpected(result.error());
    if (answer.stopped) return answer;
    if (result->status != 200) return std::unexpected(answer_error(*result));
    if (events.too_large()) {
        return cv_common::fail(
            fmt::format("the daemon sent an event larger than {}", human_size(events.max_event_bytes())));
    }
    if (failure) return std::unexpected(*failure);
    // A stream that closed with neither [DONE] nor an error was cut off.
    if (!done) return cv_common::fail("the answer ended before it was complete");
    if (options.verbose && times) fmt::print(stderr, "{}", speed_report(*times));
    return answer;
}

}  // namespace cv_client

// Hostile chat templates through the real corvane-daemon binary: one that
// recurses, loops, builds a huge string or a huge range fails its request
// with 400 template_budget_exceeded while other clients are answered, is
// refused at import and at download, and a library default that is refused
// at start leaves the daemon serving the rest.
#include "cv_common/files.hpp"
#include "cv_models/registry.hpp"
#include "cv_testing/daemon.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/poll.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct Hostile {
    std::string name;
    std::string body;
    // The bound it meets first; the loops and the string meet the clock first
    // on a slow machine.
    std::string bound;
};

const Hostile hostile_templates[] = {
    {"recursion", "{% macro r(n) %}{{ r(n+1) }}{% endmacro %}{{ r(0) }}", "depth"},
    {"nested loops", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
     "(steps|time)"},
    {"huge string", R"({{ "xyzw" * 1000000000 }})", "(steps|time)"},
    {"huge range", "{% for i in range(999999999) %}{{ i }}{% endfor %}", "values"},
    {"long output", "{% for i in range(100) %}{{ 'x' * 5000 }}{% endfor %}", "output"},
};

// Plain turns, except that a last message "boom" runs the hostile part: the
// model loads (its test render says nothing of boom) and only that request fails.
std::string on_boom(const std::string& hostile)
{
    return "{%- if messages[-1]['content'] == 'boom' -%}" + hostile +
           "{%- endif -%}{%- for m in messages -%}[{{ m['role'] }}] {{ m['content'] }}\n{%- endfor -%}[assistant] ";
}

cv_testing::HttpRequest json_post(std::string target, std::string body)
{
    return {.method = "POST",
            .target = std::move(target),
            .headers = {{"content-type", "application/json"}},
            .body = std::move(body)};
}

cv_testing::HttpRequest chat(std::string_view content, std::string_view model = "any")
{
    return json_post("/v1/chat/completions",
                     fmt::format(R"({{"model":"{}","max_tokens":4,"messages":[{{"role":"user","content":"{}"}}]}})",
                                 model, content));
}

std::size_t library_size(const cv_testing::DaemonHome& home)
{
    const auto listed = cv_models::ModelRegistry(home.models_dir()).list();
    return listed ? listed->data.size() : 0;
}

std::size_t chat_requests(const cv_testing::DaemonHome& home)
{
    const std::string log = home.log_text();
    std::size_t count = 0;
    for (auto at = log.find("chat completion request"); at != std::string::npos;
         at = log.find("chat completion request", at + 1)) {
        ++count;
    }
    return count;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(TemplateBudget, AHostileTemplateFailsItsRequestAloneAndIsRefusedAtImport)
{
    // Each template gets a fresh home and daemon, so every pass starts with an empty library and
    // an empty log.
    for (const Hostile& hostile : hostile_templates) {
        SCOPED_TRACE(hostile.name);
        const cv_testing::DaemonHome home;
        // The daemon loads this model because its load-time render does not end in boom; only a
        // request whose last message is boom reaches the hostile part.
        const auto model = cv_testing::tiny_model_with_template(home.path(), "boom.gguf", on_boom(hostile.body));
        cv_testing::Daemon daemon(home, {"--port", "0", "--model", model.string()});
        ASSERT_TRUE(daemon.wait_until_listening()) << daemon.err();
        const std::uint16_t port = daemon.port();
        // This first Hello makes the log count one, so the count of two awaited below means the
        // boom request has reached the daemon.
        ASSERT_EQ(cv_testing::http_request(port, chat("Hello")).status, 200u);

        const auto sent = Clock::now();
        // The hostile request runs on its own thread so that a second client can be served while
        // the template is still rendering.
        auto refused = std::async(std::launch::async, [port] { return cv_testing::http_request(port, chat("boom")); });
        // Another client of the same model, once the hostile request is in.
        ASSERT_TRUE(cv_testing::poll_until([&] { return chat_requests(home) == 2; }));
        const auto other_sent = Clock::now();
        const auto other = cv_testing::http_request(port, chat("Hello again"));
        const double other_seconds = seconds_since(other_sent);
        // This is checked right after the other reply arrives: a boom reply that is not yet ready
        // means the other client was answered before the refusal.
        const bool other_first = refused.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        EXPECT_EQ(other.status, 200u) << other.body;
        const auto answer = refused.get();
        std::cout << hostile.name << ": refused after " << seconds_since(sent) << " s, the other client answered in "
                  << other_seconds << " s\n";
        EXPECT_EQ(answer.status, 400u) << answer.body;
        // Because bound is spliced in as a regex fragment, "(steps|time)" accepts either bound;
        // the rest pins the error's message prefix, type and code in that order.
        EXPECT_THAT(answer.body, ContainsRegex("\"message\":\"the chat template exceeded its " + hostile.bound +
                                               " bound: [^\"]+\",\"type\":\"invalid_request_error\","
                                               "\"code\":\"template_budget_exceeded\""));
        // The loops run for seconds: the generation thread went on meanwhile.
        if (hostile.name == "nested loops") {
            EXPECT_TRUE(other_first);
        }
        // A health check and a fresh plain chat after the refusal show that both the daemon and
        // the loaded model still answer.
        EXPECT_EQ(cv_testing::http_request(port, {.method = "GET", .target = "/health"}).status, 200u);
        EXPECT_EQ(cv_testing::http_request(port, chat("Hello")).status, 200u);

        // The same template on every conversation never enters the library.
        const auto file = cv_testing::tiny_model_with_template(home.path(), "always.gguf", hostile.body);
        const auto imported = cv_testing::http_request(
            port, json_post("/v1/model-library/import", R"({"path":")" + file.string() + R"("})"));
        EXPECT_EQ(imported.status, 400u);
        EXPECT_THAT(imported.body, ContainsRegex("\"message\":\"failed to import model: the model's chat template "
                                                 "failed: the chat template exceeded its " +
                                                 hostile.bound + " bound"));
        // Neither the registry listing nor the library directory holds anything afterwards, so a
        // refused import leaves no partial copy behind.
        EXPECT_EQ(library_size(home), 0u);
        EXPECT_THAT(home.library_files(), ::testing::IsEmpty());
    }
}

TEST(TemplateBudget, AStreamGetsTheRefusalAsItsErrorEvent)
{
    const cv_testing::DaemonHome home;
    const auto model =
        cv_testing::tiny_model_with_template(home.path(), "boom.gguf", on_boom(hostile_templates[0].body));
    cv_testing::Daemon daemon(home, {"--port", "0", "--model", model.string()});
    ASSERT_TRUE(daemon.wait_until_listening()) << daemon.err();
    auto request = chat("boom");
    // Inserting after the opening brace turns the body into {"stream":true,...}; body is reached
    // through an arrow because the request holds it as an optional.
    request.body->insert(1, R"("stream":true,)");
    cv_testing::EventStream stream(daemon.port(), request);
    // The refusal does not change the 200 head: it arrives as a single data event carrying the
    // error object, followed only by the [DONE] terminator.
    EXPECT_EQ(stream.head().status, 200u);
    const auto events = stream.rest();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"(data: {"error":{"message":"the chat template exceeded its depth bound: nesting deeper )"
                         R"(than 192 levels","type":"invalid_request_error","code":"template_budget_exceeded"}})");
    EXPECT_EQ(events[1], "data: [DONE]");
}

TEST(TemplateBudget, ADownloadIsRefusedAndARefusedDefaultLeavesTheDaemonServing)
{
    const cv_testing::DaemonHome home;
    const auto tiny = cv_testing::tiny_model(home.path());
    const auto recursive =
        cv_testing::tiny_model_with_template(home.path(), "recursive.gguf", hostile_templates[0].body);
    // Both the download's error event and the load failure at start are checked against this text,
    // after their own prefixes.
    const std::string refusal =
        "the model's chat template failed: the chat template exceeded its depth bound: nesting deeper than 192 levels";
    cv_testing::HttpTestServer server;
    // The test server hands out the recursive model's bytes in a single piece.
    server.script("/recursive.gguf", {.pieces = {cv_common::read_file(recursive).value()}});
    {
        // This daemon serves the tiny model, and its scope ends before the library is edited
        // directly below, so that file is not touched while a daemon runs.
        cv_testing::Daemon daemon(home, {"--port", "0", "--model", tiny.string()});
        ASSERT_TRUE(daemon.wait_until_listening()) << daemon.err();
        cv_testing::EventStream download(
            daemon.port(),
            json_post("/v1/model-library/download", R"({"url":")" + server.url("/recursive.gguf") + R"("})"));
        const auto events = download.rest();
        ASSERT_FALSE(events.empty());
        // The download stream must end with the error event, and nothing may be left in the
        // library.
        EXPECT_EQ(events.back(), "event: error\ndata: {\"message\":\"" + refusal + "\"}");
        EXPECT_EQ(library_size(home), 0u);
        EXPECT_THAT(home.library_files(), ::testing::IsEmpty());
    }

    // As a daemon that did not check would have left it: the library's
    // default, served from the next start.
    const auto entered = cv_models::ModelRegistry(home.models_dir()).import_model(recursive, "Recursive", true);
    ASSERT_TRUE(entered) << entered.error().message();
    // The config file is removed so the start below runs with no --model and no saved config.
    std::filesystem::remove(home.config_file());

    cv_testing::Daemon daemon(home, {"--port", "0"});
    ASSERT_TRUE(daemon.wait_until_listening()) << daemon.err();
    const std::uint16_t port = daemon.port();
    EXPECT_EQ(cv_testing::http_request(port, {.method = "GET", .target = "/health"}).status, 200u);
    // The log line names the entry's own stored path with the same refusal, so the template is
    // refused when the daemon loads it.
    EXPECT_TRUE(daemon.wait_for_log("served model refused model=\"recursive\" reason=\"failed to load GGUF model: " +
                                    entered->path + ": " + refusal + "\""))
        << home.log_text();
    EXPECT_THAT(cv_testing::http_request(port, {.method = "GET", .target = "/v1/model-library"}).body,
                HasSubstr(R"("id":"recursive")"));
    // Both the library id and a name absent from the library get the same 500 load failure with
    // the refusal text.
    for (const std::string_view model : {"recursive", "gpt-4o"}) {
        const auto answer = cv_testing::http_request(port, chat("Hello", model));
        EXPECT_EQ(answer.status, 500u) << model;
        EXPECT_THAT(answer.body, HasSubstr(refusal + R"(","type":"server_error","code":"model_load_failed")")) << model;
    }
    // Refused for good: no request loads it again.
    EXPECT_THAT(home.log_text(), ::testing::Not(HasSubstr(R"(loading model model="recursive")")));
    // The library serves on: another file under the same name answers.
    ASSERT_EQ(cv_testing::http_request(port, json_post("/v1/model-library/recursive/remove", "{}")).status, 200u);
    const auto imported = cv_testing::http_request(
        port, json_post("/v1/model-library/import", R"({"path":")" + tiny.string() + R"(","name":"Recursive"})"));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    EXPECT_THAT(imported.body, HasSubstr(R"("id":"recursive")"));
    // The reused id now answers, so the earlier refusal was tied to the file and not the name.
    EXPECT_EQ(cv_testing::http_request(port, chat("Hello", "recursive")).status, 200u);
}

}  // namespace

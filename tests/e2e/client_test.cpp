// The `corvane` command against the real corvane-daemon binary: the library
// commands, pull from a loopback server (plain and on a terminal), run, chat
// on a terminal, and the errors a person meets.
#include "client_fixture.hpp"

#include "cv_common/files.hpp"
#include "cv_common/version.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/terminal.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using client_e2e::client_path;
using client_e2e::quoted;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Client = client_e2e::ClientTest;

std::string text_of(const cv_common::json::Value& object, std::string_view key)
{
    for (const auto& m : object.members) {
        if (m.key == key) return m.value.kind == cv_common::json::Kind::string ? m.value.text : "null";
    }
    return "(missing)";
}

const cv_common::json::Value& entries(const cv_common::json::Value& library) { return library.members.at(2).value; }

TEST_F(Client, ManagesTheLibraryFromImportToRemoval)
{
    EXPECT_THAT(ok({"ls"}), StartsWith("no models in the library"));
    EXPECT_EQ(ok({"ls", "--json"}), "{\"object\":\"list\",\"default_model_id\":null,\"data\":[]}\n");

    // A relative path is the client's, not the daemon's working folder.
    auto imported =
        cv_testing::run_to_exit("/bin/sh",
                                {"-c", fmt::format("cd {} && {} import tiny.gguf --name 'Tiny One'",
                                                   quoted(home_.path().string()), quoted(client_path.string()))},
                                env());
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(imported.out, ContainsRegex("^imported tiny-one \\(Tiny One, [0-9.]+ [KM]iB\\)\n$"));

    const std::string table = ok({"ls"});
    EXPECT_THAT(table,
                ContainsRegex("^ID +NAME +SIZE +DEFAULT +ADDED\ntiny-one +Tiny One +[0-9.]+ [KM]iB +\\* +just now\n$"))
        << table;

    EXPECT_THAT(ok({"rename", "tiny-one", "Renamed"}), StartsWith("renamed tiny-one (Renamed, "));

    cv_testing::HttpTestServer files;
    files.script("/second.gguf", {.pieces = {*cv_common::read_file(model_)}});
    const std::string pulled = ok({"pull", files.url("/second.gguf"), "--default"});
    // Not a terminal: plain lines, no bar and no carriage returns.
    EXPECT_THAT(pulled, ContainsRegex("^preparing +0 B\n"));
    EXPECT_THAT(pulled,
                ContainsRegex("\ncomplete +[0-9.]+ [KM]iB / [0-9.]+ [KM]iB  100%.*\npulled second \\(second, "));
    EXPECT_EQ(pulled.find('\r'), std::string::npos);

    auto listed = library();
    EXPECT_EQ(text_of(listed, "default_model_id"), "second");
    ASSERT_EQ(entries(listed).items.size(), 2u);
    EXPECT_EQ(text_of(entries(listed).items[0], "name"), "Renamed");

    EXPECT_THAT(ok({"default", "tiny-one"}), StartsWith("default is now tiny-one (Renamed, "));
    EXPECT_EQ(text_of(library(), "default_model_id"), "tiny-one");

    const std::filesystem::path kept = text_of(entries(listed).items[0], "path");
    const std::filesystem::path deleted = text_of(entries(listed).items[1], "path");
    EXPECT_THAT(ok({"rm", "tiny-one", "--keep-file"}), StartsWith("removed (file kept) tiny-one"));
    EXPECT_THAT(ok({"rm", "second"}), StartsWith("removed second"));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(deleted));
    EXPECT_EQ(entries(library()).items.size(), 0u);
}

TEST_F(Client, RunsAPromptFromTheArgumentOrStandardInput)
{
    const std::string answer = ok({"run", "Say hello", "--max-tokens", "8", "--temperature", "0"});
    EXPECT_GT(answer.size(), 1u);
    EXPECT_TRUE(answer.ends_with('\n'));

    auto piped = cv_testing::run_to_exit(
        "/bin/sh",
        {"-c", fmt::format("echo 'Say hello' | {} run --max-tokens 8 --temperature 0", quoted(client_path.string()))},
        env());
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The same prompt at temperature 0 gives the same answer (the pipe's
    // newline is part of the prompt, so only the shape is compared).
    EXPECT_GT(piped.out.size(), 1u);

    EXPECT_THAT(
        ok({"status"}),
        ContainsRegex("^daemon +http://127.0.0.1:[0-9]+ \\(running, version " + std::string(cv_common::version) +
                      "\\)\nmodel +local-gguf \\(valid\\)\nruntime +.* ready\nstarted +just now\n$"));
}

TEST_F(Client, LoadsListsAndUnloadsTheModelsInMemory)
{
    ASSERT_THAT(ok({"import", model_.string(), "--name", "Third"}), StartsWith("imported third (Third, "));
    // The plain test model carries no chat template.
    EXPECT_THAT(ok({"show", "third"}),
                ContainsRegex("^model +third \\(Third, [0-9.]+ [KM]iB\\)\narchitecture +qwen2\nparameters +[0-9.]+M\n"
                              "quantization +f16\ncontext +[0-9]+\nchat template +no\n$"));
    EXPECT_THAT(ok({"load", "third"}), StartsWith("loaded third (Third, "));
    EXPECT_THAT(ok({"ps"}), ContainsRegex("^ID +NAME +SIZE +BUSY +UNLOADS\n(.*\n)*third +Third +[0-9.]+ [KM]iB +0 +"
                                          "never \\(served default\\)\n"));
    EXPECT_GT(ok({"run", "-m", "third", "Say hello", "--max-tokens", "4"}).size(), 1u);
    EXPECT_THAT(ok({"ps"}), ContainsRegex("\nlocal-gguf +local-gguf +[0-9.]+ [KM]iB +0 +in [0-9]:[0-9]{2}\n"));
    EXPECT_THAT(ok({"unload", "local-gguf"}), StartsWith("unloaded local-gguf (local-gguf, "));
    const auto again = corvane({"unload", "local-gguf"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("model not loaded: local-gguf"));
}

// Each failure is one line on standard error with status 1.
TEST_F(Client, ReportsEachFailureInOneLine)
{
    cv_testing::HttpTestServer files;
    const std::uint16_t nobody = cv_testing::free_loopback_port();
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a regular expression for the whole line
    };
    const std::vector<Case> cases = {
        {{"--port", std::to_string(nobody), "ls"},
         fmt::format("corvane: cannot reach the daemon at http://127.0.0.1:{}: .* start it with `corvane-daemon`.*",
                     nobody)},
        {{"rename", "nope", "x"}, "corvane: failed to rename model: model not found: nope"},
        {{"default", "nope"}, "corvane: failed to set default model: model not found: nope"},
        {{"rm", "nope"}, "corvane: failed to remove model: model not found: nope"},
        {{"import", "/no/such.gguf"}, "corvane: failed to import model: model path does not exist: /no/such.gguf"},
        {{"pull", "not a url"}, "corvane: download failed: .*"},
        {{"pull", files.url("/missing.gguf")}, "corvane: download failed: HTTP status client error.*"},
        {{"--host", "ftp://box", "ls"}, "corvane: invalid daemon address: ftp://box"},
        {{"run", "hi", "--max-tokens", "0"}, "corvane: max_tokens must be greater than zero"},
    };
    for (const auto& c : cases) {
        auto done = corvane(c.args);
        EXPECT_EQ(done.status, 1) << c.args.back();
        EXPECT_THAT(done.err, ::testing::MatchesRegex(c.expected + "\n")) << c.args.back();
        EXPECT_EQ(std::ranges::count(done.err, '\n'), 1) << done.err;
    }
    auto usage = corvane({"frobnicate"});
    EXPECT_NE(usage.status, 0);
}

class ClientWithKey : public Client {
protected:
    ClientWithKey() : Client({"--api-key", "right-key"}) {}
};

TEST_F(ClientWithKey, SendsTheKeyFromTheEnvironment)
{
    auto with = env();
    with["CV_API_KEY"] = "right-key";
    EXPECT_EQ(cv_testing::run_to_exit(client_path, {"ls"}, with).status, 0);
    with["CV_API_KEY"] = "wrong-key";
    auto refused = cv_testing::run_to_exit(client_path, {"ls"}, with);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "corvane: missing or invalid bearer token\n");
    with["CV_API_KEY"] = "right-key\r\nx-extra: 1";
    auto broken = cv_testing::run_to_exit(client_path, {"ls"}, with);
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "corvane: CV_API_KEY holds a control character, which an HTTP header cannot carry\n");
}

TEST_F(Client, RedrawsThePullBarOnATerminal)
{
    cv_testing::HttpTestServer files;
    const std::string bytes = *cv_common::read_file(model_);
    const std::size_t half = bytes.size() / 2;
    files.script("/slow.gguf", {.pieces = {bytes.substr(0, half), bytes.substr(half)}, .pause_before_piece = 1});
    cv_testing::Terminal terminal(client_path, {"pull", files.url("/slow.gguf")}, env());
    ASSERT_TRUE(terminal.wait_for("transferring")) << terminal.output();
    files.resume();
    EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.output();
    const std::string& shown = terminal.output();
    // Every state is drawn over the last one on the same line, and the last ends full.
    EXPECT_GE(std::ranges::count(shown, '\r'), 3) << shown;
    EXPECT_THAT(shown, ContainsRegex("\rcomplete +\\[#{30}\\] [0-9.]+ [KM]iB / [0-9.]+ [KM]iB  100%"));
    EXPECT_THAT(shown, HasSubstr("\r\npulled slow (slow, "));
}

// Long answers, so that each Ctrl-C surely lands in the middle of one.
TEST_F(Client, ChatsOnATerminalAndCtrlCStopsOnlyTheAnswer)
{
    cv_testing::Terminal terminal(client_path, {"chat", "--max-tokens", "2000", "--system", "Be brief."}, env());
    ASSERT_TRUE(terminal.wait_for("> ")) << terminal.output();

    for (const std::string line : {"Hello there", "Tell me more"}) {
        const std::size_t mark = terminal.output().size();
        terminal.type(line + "\r");
        // The line is echoed once or twice (the terminal echoes keys typed
        // before the editor takes over); the answer starts after the last echo.
        const std::string echo = line + "\r\n";
        ASSERT_TRUE(terminal.wait_for(echo, mark)) << terminal.output();
        // A spinner may turn before the first token: letters are the answer,
        // unless they are a second echo still being written.
        const auto answer_shown = [&] {
            const std::string& shown = terminal.output();
            const std::string after = shown.substr(shown.rfind(echo) + echo.size());
            return std::ranges::count_if(after, [](char c) { return std::isalpha(c) != 0; }) >= 8 &&
                   !echo.starts_with(after.substr(0, echo.size()));
        };
        while (!answer_shown()) {
            ASSERT_TRUE(terminal.wait_for_length(terminal.output().size() + 1)) << terminal.output();
        }
        terminal.type("\x03");
        // The answer stops; the conversation goes on at a fresh prompt.
        ASSERT_TRUE(terminal.wait_for("[stopped]\r\n> ", mark)) << terminal.output();
    }
    terminal.type("\x04");
    EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.output();
}

// Without a terminal the conversation reads its lines from standard input.
TEST_F(Client, ChatsThroughAPipe)
{
    auto piped = cv_testing::run_to_exit(
        "/bin/sh",
        {"-c", fmt::format("printf 'Hello\\nAnd again\\n' | {} chat --max-tokens 4", quoted(client_path.string()))},
        env());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_GE(std::ranges::count(piped.out, '\n'), 2) << piped.out;
}

}  // namespace

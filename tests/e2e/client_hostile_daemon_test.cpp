// The `corvane` command against daemons that misbehave: names, fields, errors
// and answers full of terminal escapes, a daemon that never answers, and one
// whose answer never ends. The real daemon for what it lets a client store;
// a scripted loopback server for what no sound daemon would send.
#include "client_fixture.hpp"

#include "cv_testing/http_test_server.hpp"
#include "cv_testing/terminal.hpp"

#include <gmock/gmock.h>

namespace {

using client_e2e::client_path;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Client = client_e2e::ClientTest;

// What a terminal would act on: C0 controls but the line feed and the tab,
// DEL, and the C1 controls in UTF-8.
bool holds_controls(const std::string& shown)
{
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// Clears the screen, writes the clipboard (OSC 52), sets the title, and a C1 CSI.
const std::string hostile =
    "\x1b[2J\x1b]52;c;aGVsbG8=\a\x1b]0;owned\x1b\\\xc2\x9b"
    "31mname\r\b";
const std::string hostile_json = R"(\u001b[2J\u001b]52;c;aGVsbG8=\u0007\u001b]0;owned\u001b\\\u009b31mname\r\b)";

TEST_F(Client, ShowsANameFullOfEscapesAsHarmlessText)
{
    ASSERT_EQ(corvane({"import", model_.string()}).status, 0);
    const auto renamed = corvane({"rename", "tiny", hostile});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    const auto listed = corvane({"ls"});
    const auto as_json = corvane({"ls", "--json"});
    for (const auto* shown : {&renamed.out, &listed.out, &as_json.out}) {
        EXPECT_FALSE(holds_controls(*shown)) << *shown;
        EXPECT_THAT(*shown, HasSubstr("name")) << *shown;
    }
    // The columns stay aligned past the replaced characters.
    EXPECT_THAT(listed.out, MatchesRegex("ID +NAME +SIZE .*\ntiny +[^\n]*name[^\n]* +[0-9.]+ [KM]iB .*\n"));
    const auto column = [](const std::string& text, std::size_t at) {
        return std::ranges::count_if(text.substr(0, at),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    const auto row = listed.out.substr(listed.out.find('\n') + 1);
    EXPECT_EQ(column(row, row.find_first_of("0123456789", row.find("name"))),
              column(listed.out, listed.out.find("SIZE")))
        << listed.out;
    // Scripts still read the name as the daemon keeps it.
    EXPECT_THAT(as_json.out, HasSubstr(R"(\u009b31mname)"));
}

// A loopback server that stands in for the daemon.
class ScriptedDaemon : public ::testing::Test {
protected:
    cv_testing::EnvironmentChanges env(cv_testing::EnvironmentChanges more = {}) const
    {
        more.insert({"CORVANE_HOST", server_.url("")});
        more.insert({"CV_API_KEY", std::nullopt});
        more.insert({"HOME", home_.path().string()});
        return more;
    }
    cv_testing::Finished corvane(const std::vector<std::string>& args, cv_testing::EnvironmentChanges more = {}) const
    {
        return cv_testing::run_to_exit(client_path, args, env(std::move(more)));
    }
    void serve_json(const std::string& path, const std::string& json, unsigned status = 200)
    {
        server_.script(path, {.status = status, .headers = {{"content-type", "application/json"}}, .pieces = {json}});
    }
    void serve_answer(std::vector<std::string> events, std::optional<std::size_t> pause_before = std::nullopt)
    {
        serve_json("/v1/models", R"({"object":"list","data":[{"id":"m","object":"model"}]})");
        server_.script("/v1/chat/completions", {.headers = {{"content-type", "text/event-stream"}},
                                                .pieces = std::move(events),
                                                .chunked = true,
                                                .pause_before_piece = pause_before});
    }
    static std::string chunk(const std::string& content_json)
    {
        return R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + content_json +
               "\"}}]}\n\n";
    }

    cv_testing::TemporaryDir home_;
    cv_testing::HttpTestServer server_;
};

TEST_F(ScriptedDaemon, KeepsEscapesInFieldsErrorsAndAnswersFromTheTerminal)
{
    serve_json("/v1/status", R"({"status":")" + hostile_json + R"(","version":")" + hostile_json +
                                 R"(","active_model":{"id":"x\u001b[8m","status":"valid"},"runtime":{"ready":true}})");
    serve_json("/v1/model-library", R"({"error":{"message":"boom)" + hostile_json + R"("}})", 500);
    serve_answer({chunk("line one\\n\\tindented " + hostile_json), chunk(" end"), "data: [DONE]\n\n"});

    const auto status = corvane({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    const auto failed = corvane({"ls"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, MatchesRegex("corvane: boom.*name.*\n"));
    const auto answered = corvane({"run", "hi"});
    EXPECT_EQ(answered.status, 0) << answered.err;
    // An answer keeps its line feeds and tabs.
    EXPECT_THAT(answered.out, HasSubstr("line one\n\tindented "));
    for (const auto* shown : {&status.out, &failed.err, &answered.out}) EXPECT_FALSE(holds_controls(*shown)) << *shown;
}

TEST_F(ScriptedDaemon, GivesUpOnASilentDaemon)
{
    server_.script("/v1/status", {.never_answer = true});
    const auto done = corvane({"status"}, {{"CV_CLIENT_TIMEOUT", "1"}});
    EXPECT_EQ(done.status, 1);
    EXPECT_THAT(done.err,
                MatchesRegex("corvane: the daemon at http://127.0.0.1:[0-9]+ sent nothing for 1 s; giving up.*\n"));

    // A stream that falls silent after its first piece, too.
    serve_answer({chunk("Hello"), "data: [DONE]\n\n"}, 1);
    const auto streamed = corvane({"run", "hi"}, {{"CV_CLIENT_TIMEOUT", "1"}});
    EXPECT_EQ(streamed.status, 1);
    EXPECT_EQ(streamed.out, "Hello\n");
    EXPECT_THAT(streamed.err, HasSubstr("sent nothing for 1 s"));

    EXPECT_EQ(corvane({"status"}, {{"CV_CLIENT_TIMEOUT", "soon"}}).status, 1);
}

TEST_F(ScriptedDaemon, StopsReadingAnAnswerThatDoesNotEnd)
{
    // 64 MiB in pieces, where a whole answer may be 16 MiB.
    server_.script("/v1/model-library", {.headers = {{"content-type", "application/json"}},
                                         .pieces = std::vector<std::string>(64, std::string(1 << 20, ' ')),
                                         .chunked = true});
    const auto listed = corvane({"ls"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_THAT(listed.err, MatchesRegex("corvane: the daemon at .* sent an answer larger than 16.0 MiB; giving up\n"));
    EXPECT_LT(server_.body_bytes_sent(), std::uint64_t{64} << 20);

    // An event that never ends its line.
    serve_answer({"data: " + std::string(2 << 20, 'x')});
    const auto answered = corvane({"run", "hi"});
    EXPECT_EQ(answered.status, 1);
    EXPECT_EQ(answered.err, "corvane: the daemon sent an event larger than 1.0 MiB\n");
}

TEST_F(ScriptedDaemon, SpinsOnATerminalUntilTheFirstToken)
{
    serve_answer({chunk("Hello"), "data: [DONE]\n\n"}, 0);
    cv_testing::Terminal terminal(client_path, {"run", "hi"}, env());
    ASSERT_TRUE(terminal.wait_for("\b")) << terminal.output();
    server_.resume();
    EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.output();
    // The mark is drawn in place and rubbed out before the answer.
    EXPECT_THAT(terminal.output(), MatchesRegex("([|/\\\\-]\b)+ \bHello\r\n"));
}

}  // namespace

// The `corvane` command as a newcomer meets it, against the real daemon: the
// command list, `run` with a pipe or a terminal, the conversation's commands,
// multi-line input and history, the speeds, and a pull that Ctrl-C cancels or
// that is left running.
#include "client_fixture.hpp"

#include "cv_common/files.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/terminal.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <regex>

namespace {

using client_e2e::client_path;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Client = client_e2e::ClientTest;

// The prompt's token count from the lines --verbose adds.
std::optional<int> prompt_tokens(const std::string& report)
{
    // Captures the number in a line such as "prompt 42 tokens (0 cached) in 0.31 s", so 42 here; a
    // report without such a line gives nullopt.
    std::smatch found;
    if (!std::regex_search(report, found, std::regex("prompt +([0-9]+) tokens \\([0-9]+ cached\\) in [0-9.]+ s"))) {
        return std::nullopt;
    }
    return std::stoi(found[1]);
}

TEST_F(Client, NamesAnUnknownCommandAndListsTheCommands)
{
    // Each case pairs the arguments with the first line of standard error; options before the
    // unknown command and arguments after it still name it, and a missing command gets its own
    // line.
    for (const auto& [args, first_line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"list"}, "corvane: unknown command 'list'\n"},
             {{"--port", "1", "list", "-a"}, "corvane: unknown command 'list'\n"},
             {{}, "corvane: a command is required\n"}}) {
        const auto done = corvane(args);
        // Status 2 marks a usage error, apart from the status 1 that failed commands give.
        EXPECT_EQ(done.status, 2);
        EXPECT_THAT(done.err, StartsWith(first_line + "commands:\n"));
        EXPECT_THAT(done.err, ContainsRegex("\n  status +show the daemon"));
        EXPECT_THAT(done.err, ContainsRegex("\n  chat +an interactive conversation"));
    }
}

TEST_F(Client, RunAppendsPipedTextToThePromptAndReportsSpeeds)
{
    // The prompt alone sets the baseline token count for the piped run below.
    const auto alone = corvane({"run", "Sum this up", "--max-tokens", "4", "--verbose"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_THAT(alone.err, ContainsRegex("^prompt +[0-9]+ tokens \\([0-9]+ cached\\) in [0-9.]+ s, [0-9.]+ tokens/s\n"
                                         "generation +[1-4] tokens? in [0-9.]+ s(, [0-9.]+ tokens/s)?\n$"));

    // The shell replaces `{corvane}` with the quoted client path, so the piped text reaches the
    // client's standard input.
    const auto piped = shell(
        "printf 'the sea is large and wet, and it covers most of the earth' | "
        "{corvane} run 'Sum this up' --max-tokens 4 --verbose");
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_TRUE(prompt_tokens(alone.err) && prompt_tokens(piped.err)) << alone.err << piped.err;
    // The piped sentence is about thirteen words, so at least ten more prompt tokens shows it was
    // appended to the argument rather than dropped.
    EXPECT_GE(*prompt_tokens(piped.err), *prompt_tokens(alone.err) + 10) << alone.err << piped.err;
}

TEST_F(Client, RunOnATerminalWithoutAPromptStartsAConversation)
{
    // With no prompt and a terminal on standard input, `run` shows the help hint and then the
    // prompt.
    cv_testing::Terminal terminal(client_path, {"run"}, env());
    ASSERT_TRUE(terminal.wait_for("/help lists the commands")) << terminal.output();
    ASSERT_TRUE(terminal.wait_for("> ")) << terminal.output();
    terminal.type("/bye\r");
    EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.output();
}

TEST_F(Client, ChatCommandsMultiLineMessagesAndHistoryAcrossRuns)
{
    {
        cv_testing::Terminal terminal(client_path, {"chat", "--max-tokens", "3", "--verbose"}, env());
        ASSERT_TRUE(terminal.wait_for("> ")) << terminal.output();
        // The output length before typing, so each wait only matches text written after this point
        // and not an earlier "> ".
        std::size_t mark = terminal.output().size();
        terminal.type("/help\r");
        ASSERT_TRUE(terminal.wait_for("/system TEXT", mark)) << terminal.output();
        // Searching from where the help text starts means only the prompt drawn after the help can
        // match.
        ASSERT_TRUE(terminal.wait_for("> ", terminal.output().find("/system TEXT", mark))) << terminal.output();

        mark = terminal.output().size();
        terminal.type("/system Answer in French.\r");
        ASSERT_TRUE(terminal.wait_for("system message set\r\n> ", mark)) << terminal.output();
        mark = terminal.output().size();
        terminal.type("/nonsense\r");
        ASSERT_TRUE(terminal.wait_for("unknown command /nonsense; /help lists the commands\r\n> ", mark))
            << terminal.output();

        // Three lines, one message: one answer, one report of speeds.
        mark = terminal.output().size();
        // Three double quotes open a multi-line message; the editor answers with the "... "
        // continuation prompt until the closing quotes.
        terminal.type("\"\"\"first line\r");
        ASSERT_TRUE(terminal.wait_for("... ", mark)) << terminal.output();
        terminal.type("second line\r");
        terminal.type("last line\"\"\"\r");
        ASSERT_TRUE(terminal.wait_for("generation ", mark)) << terminal.output();
        ASSERT_TRUE(terminal.wait_for("> ", terminal.output().find("generation ", mark))) << terminal.output();
        const std::string after = terminal.output().substr(mark);
        // Equal first and last positions mean a single speed report, since the wait above ensured
        // at least one; three separate messages would give three.
        EXPECT_EQ(after.find("prompt "), after.rfind("prompt ")) << after;

        mark = terminal.output().size();
        terminal.type("/clear\r");
        ASSERT_TRUE(terminal.wait_for("forgotten", mark)) << terminal.output();
        terminal.type("/bye\r");
        EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.output();
    }

    // The history lives under HOME, which the fixture points at a temporary folder; mode 0600
    // leaves it readable and writable by its owner alone.
    const auto history = home_.path() / "Library/Application Support/Corvane/client/history";
    struct stat info {};
    ASSERT_EQ(::stat(history.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next run recalls the last lines typed with the Up key.
    cv_testing::Terminal again(client_path, {"chat"}, env());
    ASSERT_TRUE(again.wait_for("> ")) << again.output();
    const std::size_t mark = again.output().size();
    // Each typed line is one history entry: the first Up recalls /bye and the second /clear.
    again.type("\x1b[A\x1b[A");
    EXPECT_TRUE(again.wait_for("/clear", mark)) << again.output();
    // The third Up reaches the last line of the multi-line message.
    again.type("\x1b[A");
    EXPECT_TRUE(again.wait_for("last line\"\"\"", mark)) << again.output();
    // Three Downs return to the empty line before typing /bye.
    again.type("\x1b[B\x1b[B\x1b[B/bye\r");
    EXPECT_EQ(again.wait_for_exit(), 0) << again.output();
}

TEST_F(Client, CtrlCOnPullCancelsTheDownload)
{
    cv_testing::HttpTestServer files;
    const std::string bytes = *cv_common::read_file(model_);
    // The server sends 1000 bytes and then holds back the rest, which nothing here resumes, so the
    // pull is still transferring when Ctrl-C arrives.
    files.script("/slow.gguf", {.pieces = {bytes.substr(0, 1000), bytes.substr(1000)}, .pause_before_piece = 1});
    cv_testing::Terminal terminal(client_path, {"pull", files.url("/slow.gguf")}, env());
    ASSERT_TRUE(terminal.wait_for("transferring")) << terminal.output();
    // Ctrl-C, sent as the byte the terminal turns into an interrupt.
    terminal.type("\x03");
    EXPECT_EQ(terminal.wait_for_exit(), 1) << terminal.output();
    EXPECT_THAT(terminal.output(), ContainsRegex("corvane: download [^ ]+ cancelled\r\n$"));
    // A cancelled pull registers no model and leaves no partial ".download." file in the models
    // folder.
    EXPECT_THAT(ok({"ls", "--json"}), HasSubstr("\"data\":[]"));
    for (const auto& entry : std::filesystem::directory_iterator(home_.models_dir())) {
        EXPECT_EQ(entry.path().string().find(".download."), std::string::npos) << entry.path();
    }
}

TEST_F(Client, PullDetachedLeavesTheDownloadRunningUntilCancelled)
{
    cv_testing::HttpTestServer files;
    const std::string bytes = *cv_common::read_file(model_);
    files.script("/slow.gguf", {.pieces = {bytes.substr(0, 1000), bytes.substr(1000)}, .pause_before_piece = 1});
    // With --detach the client returns at once and the daemon keeps downloading from the held-back
    // server.
    const std::string started = ok({"pull", files.url("/slow.gguf"), "--detach"});
    std::smatch found;
    // The backreference requires the cancel hint to name the same id as the download.
    ASSERT_TRUE(std::regex_match(started, found,
                                 std::regex("downloading ([^ ]+) in the daemon; .*`corvane cancel \\1` stops it\n")))
        << started;
    const std::string id = found[1];
    EXPECT_THAT(ok({"cancel", id}), StartsWith("cancelled the download " + id));
    // A second cancel of the same id fails with status 1, because the first one already ended that
    // download.
    const auto again = corvane({"cancel", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("download not found"));
}

}  // namespace

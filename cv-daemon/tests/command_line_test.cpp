/*
 * Checks parse_command_line and Args against argument vectors built in memory. It covers each
 * option in its spaced and `=` forms, and overlay copying only the given options onto an
 * EngineConfig. It checks that listen_port keeps the port bound for this run apart from the stored
 * one. Usage errors must end as an EarlyExit with status 2, while help and version end as an
 * EarlyExit with status 0. Most cases go through parse, which puts a program name before the words
 * so that they start at argv[1], as on a real command line.
 */
#include "command_line.hpp"

#include "cv_common/version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cv_daemon {
namespace {

// parse_command_line takes argc and argv as main receives them, so a program name fills argv[0].
// The vector's buffer only has to live until the call returns.
std::variant<Args, EarlyExit> parse(const std::vector<const char*>& words)
{
    std::vector<const char*> argv = {"corvane-daemon"};
    argv.insert(argv.end(), words.begin(), words.end());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ReadsEveryOptionInBothSpellings)
{
    // Both spellings are mixed, and the repeatable --cors-origin is given twice. The number
    // options carry the largest uint64 and uint32 values, so each must be accepted at the top of
    // its range. The host keeps its surrounding spaces because parsing does not trim them.
    const auto parsed =
        parse({"--host", " h ", "--port=8080", "--model", "/m.gguf", "--model-id", "m", "--api-key=k", "--cors-origin",
               "a", "--cors-origin=b", "--expose-model-path", "--max-request-bytes", "18446744073709551615",
               "--max-concurrent-requests", "3", "--requests-per-minute", "4294967295"});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<EarlyExit>(parsed).text;
    const Args& args = std::get<Args>(parsed);
    EXPECT_EQ(args.host, " h ");
    EXPECT_EQ(args.port, 8080);
    EXPECT_EQ(args.cors_origins, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(args.expose_model_path);
    EXPECT_EQ(args.max_request_bytes, 18446744073709551615ull);
    EXPECT_EQ(args.requests_per_minute, 4294967295u);

    // The stored origin "old" is replaced by the command-line list, not appended to.
    cv_config::EngineConfig config;
    config.cors_origins = {"old"};
    args.overlay(config);
    EXPECT_EQ(config.host, " h ");
    EXPECT_EQ(config.model_path, "/m.gguf");
    EXPECT_EQ(config.api_key, "k");
    EXPECT_EQ(config.cors_origins, (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, AbsentOptionsLeaveTheConfigurationAlone)
{
    const auto parsed = parse({"--port", "1"});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    // Only --port was given, so overlay must change nothing else. The origin set here stays, and
    // host keeps EngineConfig's default of 127.0.0.1.
    cv_config::EngineConfig config;
    config.cors_origins = {"kept"};
    std::get<Args>(parsed).overlay(config);
    EXPECT_EQ(config.port, 1);
    EXPECT_EQ(config.cors_origins, std::vector<std::string>{"kept"});
    EXPECT_EQ(config.host, "127.0.0.1");
}

TEST(CommandLine, PortZeroBindsAnyFreePortForThisRunAndKeepsTheStoredOne)
{
    struct Case {
        std::vector<const char*> args;
        std::uint16_t stored;
        std::uint16_t bound;
    };
    // Traced cases: with no --port, 38180 is stored and bound. With --port 0, nothing is stored,
    // so config.port stays 38180 while listen_port returns 0 for any free port. With --port 8080,
    // that port is both stored and bound.
    const Case cases[] = {
        {{}, 38180, 38180},
        {{"--port", "0"}, 38180, 0},
        {{"--port", "8080"}, 8080, 8080},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed));
        const Args& args = std::get<Args>(parsed);
        cv_config::EngineConfig config;
        args.overlay(config);
        // The argument count tells the failing case apart in the report.
        EXPECT_EQ(config.port, c.stored) << c.args.size();
        EXPECT_EQ(args.listen_port(config), c.bound) << c.args.size();
    }
}

TEST(CommandLine, UsageErrorsExitWithStatusTwo)
{
    // Each list breaks one rule. The list covers a port above the uint16 range, a negative port
    // and a fractional port. It covers one past the largest uint64 byte limit and one past the
    // uint32 rate. It also has a flag or single-value option given twice, a value attached to a
    // flag, a positional word, an unknown option, an option missing its value and a --model value
    // of raw bytes.
    const std::vector<std::vector<const char*>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "1.5"},
        {"--max-request-bytes", "18446744073709551616"},
        {"--requests-per-minute", "4294967296"},
        {"--expose-model-path", "--expose-model-path"},
        {"--host", "a", "--host", "b"},
        {"--expose-model-path=yes"},
        {"stray"},
        {"--unknown"},
        {"--host"},
        {"--model", "\xff\xfe"},
    };
    for (const auto& words : cases) {
        std::vector<const char*> argv = {"corvane-daemon"};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << words[0];
        EXPECT_EQ(std::get<EarlyExit>(parsed).status, 2) << words[0];
    }
}

TEST(CommandLine, HelpListsTheTenOptionsWithValueNamesAndVersionPrintsTheVersion)
{
    // The long and short spellings must answer alike. Status 0 makes run_daemon print the text to
    // stdout.
    for (const char* flag : {"--help", "-h"}) {
        const auto parsed = parse({flag});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
        const auto& help = std::get<EarlyExit>(parsed);
        EXPECT_EQ(help.status, 0);
        // Options that take a value show its name in capitals; the flag --expose-model-path shows
        // none.
        for (const char* option :
             {"--host HOST", "--port PORT", "--model MODEL", "--model-id MODEL_ID", "--api-key API_KEY",
              "--cors-origin CORS_ORIGINS", "--expose-model-path", "--max-request-bytes MAX_REQUEST_BYTES",
              "--max-concurrent-requests MAX_CONCURRENT_REQUESTS", "--requests-per-minute REQUESTS_PER_MINUTE"})
            EXPECT_NE(help.text.find(option), std::string::npos) << option << "\n" << help.text;
    }
    for (const char* flag : {"--version", "-V"}) {
        const auto parsed = parse({flag});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
        EXPECT_EQ(std::get<EarlyExit>(parsed).status, 0);
        EXPECT_EQ(std::get<EarlyExit>(parsed).text, "corvane-daemon " + std::string(cv_common::version) + "\n");
    }
}

}  // namespace
}  // namespace cv_daemon

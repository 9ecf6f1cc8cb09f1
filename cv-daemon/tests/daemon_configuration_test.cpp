// Drives the real corvane-daemon binary through the configuration phase of
// its startup: exit statuses, the failure report, and what it leaves on disk.
#include "cv_common/files.hpp"
#include "cv_common/version.hpp"
#include "cv_config/settings.hpp"
#include "cv_testing/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace {

using cv_testing::EnvironmentChanges;
using cv_testing::Finished;

// This is the exact text a first run writes, byte for byte, with two-space indentation and no
// trailing newline. Tests compare config.json against it to check the first run and to prove that
// a failed run left the file untouched.
constexpr std::string_view default_config =
    "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 38180,\n  \"model_path\": null,\n  \"default_model_id\": \"local-gguf\",\n"
    "  \"max_tokens_default\": 4096,\n  \"temperature_default\": 0.7,\n  \"cors_origins\": [],\n"
    "  \"expose_model_path\": false,\n  \"max_request_bytes\": 1048576,\n  \"max_concurrent_requests\": 4,\n"
    "  \"requests_per_minute\": 0\n}";

class DaemonConfiguration : public ::testing::Test {
protected:
    Finished run(const std::vector<std::string>& args, EnvironmentChanges env = {})
    {
        // emplace leaves any variable the test already set. A case's own CV_API_KEY therefore
        // wins. Otherwise the variable is removed, so a key in the surrounding environment cannot
        // reach the daemon.
        env.emplace("HOME", home_.path().string());
        env.emplace("CV_API_KEY", std::nullopt);
        // Plain output lets stderr be compared as exact strings.
        env.emplace("NO_COLOR", "1");
        return cv_testing::run_to_exit(CORVANE_DAEMON_PATH, args, env);
    }

    std::filesystem::path config_file() const
    {
        return home_.path() / "Library/Application Support/Corvane/config.json";
    }
    std::filesystem::path logs_dir() const { return home_.path() / "Library/Logs/Corvane"; }

    // Seeds config.json before a run, creating its folders first because the daemon has not made
    // them yet. Binary mode keeps the text byte for byte.
    void write_config(std::string_view text)
    {
        std::filesystem::create_directories(config_file().parent_path());
        std::ofstream(config_file(), std::ios::binary) << text;
    }
    std::string config_text() const { return cv_common::read_file(config_file()).value(); }

    cv_testing::TemporaryDir home_;
};

// Gives the UTC date as YYYY-MM-DD, the suffix the daily log file is expected to carry.
std::string today_utc()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

TEST_F(DaemonConfiguration, VersionAndHelpCreateTheFoldersAndLogFileButNoConfiguration)
{
    // --version still creates the folders and the day's log file, because run_daemon calls
    // ensure_dirs and init_logging before parsing the command line. The early exit comes before
    // effective_config, so no config.json is written.
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvane-daemon " + std::string(cv_common::version) + "\n");
    EXPECT_TRUE(std::filesystem::exists(logs_dir() / ("corvane.log." + today_utc())));
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "Library/Application Support/Corvane/models"));
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--requests-per-minute REQUESTS_PER_MINUTE"), std::string::npos);
    // Each option says what it is for, after it or on the line below.
    for (const char* option :
         {"--host HOST", "--port PORT", "--model MODEL", "--model-id MODEL_ID", "--api-key API_KEY",
          "--cors-origin CORS_ORIGINS", "--expose-model-path", "--max-request-bytes MAX_REQUEST_BYTES",
          "--max-concurrent-requests MAX_CONCURRENT_REQUESTS", "--requests-per-minute REQUESTS_PER_MINUTE"}) {
        // Each option's description is the text up to the next line that begins with two spaces
        // and a dash. For the last option, find returns npos and substr takes the rest of the
        // output. A lowercase letter there shows the option is described.
        const auto at = help.out.find(option);
        ASSERT_NE(at, std::string::npos) << option << "\n" << help.out;
        const auto from = at + std::string_view(option).size();
        const std::string described = help.out.substr(from, help.out.find("\n  -", from) - from);
        EXPECT_NE(described.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << option << "\n"
                                                                                            << help.out;
    }
}

TEST_F(DaemonConfiguration, FirstRunWritesTheDefaultFileWithOwnerOnlyMode)
{
    // An empty command line gets through effective_config, which saves the defaults, and then
    // fails for lack of a model. The exit status does not matter here.
    run({});
    EXPECT_EQ(config_text(), default_config);
    struct stat info {};
    ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DaemonConfiguration, FailuresEndWithTheirStatusAndReport)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
        EnvironmentChanges env = {};
    };
    const std::string bad_utf8 = "\xff\xfe";
    // Status 2 cases fail in parse_command_line and print its lowercase usage error. Status 1
    // cases get past parsing and end with error_report's capitalised report. The --port 1 case
    // would change the stored port if effective_config ran, so the unchanged file shows that the
    // bad key stops startup first.
    const Case cases[] = {
        {{"--port", "70000"}, 2, "error: "},
        {{"--expose-model-path", "--expose-model-path"}, 2, "error: "},
        {{"--model", bad_utf8}, 2, "error: "},
        {{"--host", bad_utf8}, 2, "error: "},
        {{"stray"}, 2, "error: "},
        // Any free port, for this run only: config.json keeps its port.
        {{"--port", "0"}, 1, "Error: --model is required when no default model exists in the model library\n"},
        {{"--host", ""}, 1, "Error: host must not be empty\n"},
        {{"--port", "1"}, 1, "Error: CV_API_KEY must be valid UTF-8\n", {{"CV_API_KEY", "key\xed\xb0\x80"}}},
    };
    // The file is seeded once, and every case must leave it exactly as written.
    write_config(default_config);
    for (const auto& c : cases) {
        const auto finished = run(c.args, c.env);
        EXPECT_EQ(finished.status, c.status) << c.args[0];
        EXPECT_TRUE(finished.err.starts_with(c.err_prefix)) << c.args[0] << ": " << finished.err;
        EXPECT_EQ(config_text(), default_config) << c.args[0];
    }
}

// Each variable the daemon reads (docs/configuration.md's table lists the same ones)
// stops startup on a value that does not parse, before config.json is read
// and so long before a model would load. The log filter and the GPU layers
// fall back with a warning instead; the logging end-to-end tests show that.
TEST_F(DaemonConfiguration, AnUnusableSettingStopsStartupNamingTheVariableAndTheValue)
{
    // Holds one unparsable value per variable the daemon reads. If setting_names gains a name
    // missing here, the loop's ASSERT fails, so this map must grow with it.
    const std::map<std::string_view, std::string> unusable = {
        {"CV_API_KEY", "key\xff"},
        {"CV_ALLOWED_HOSTS", "corvane.lan:8080"},
        {"CV_LLAMA_RPC", "127.0.0.1"},
        {"CV_LLAMA_THREADS", "abc"},
        {"CV_HTTP_STALL_MS", "-5"},
        {"CV_LLAMA_CONTEXT", "lots"},
        {"CV_LLAMA_IDLE_SECONDS", "5m"},
        {"CV_LLAMA_PROMPT_CACHE", "off"},
        {"CV_LLAMA_PARALLEL", "0"},
        {"CV_LLAMA_QUEUE", "many"},
        {"CV_DOWNLOAD_STALL_LIMIT_MS", "0"},
        {"CV_DOWNLOAD_RETRY_BACKOFF_MS", "1.5"},
        {"CV_LLAMA_CHAT_TEMPLATE", "jinja"},
        {"CV_LLAMA_REASONING", "keep"},
        {"CV_LLAMA_LOAD_ON_DEMAND", "yes"},
        {"CV_LLAMA_MAX_MODELS", "0"},
        {"CV_LLAMA_KEEP_ALIVE", "5x"},
        {"CV_EMBED_MAX_INPUTS", "all"},
        {"CV_LLAMA_GRAMMAR_TOKEN_MS", "slow"},
    };
    // These two fall back with a warning instead of stopping, so they have no entry above.
    const std::set<std::string_view> falling_back = {"CV_LOG", "CV_LLAMA_GPU_LAYERS"};
    write_config(default_config);
    for (const std::string_view name : cv_config::setting_names()) {
        if (falling_back.contains(name)) continue;
        const auto value = unusable.find(name);
        ASSERT_NE(value, unusable.end()) << "no unusable value for " << name;
        // The --model path does not exist, yet the report must name the variable. This shows the
        // settings are checked before readable_model_file and before config.json is saved.
        const auto finished = run({"--model", "/nowhere/model.gguf"}, {{std::string(name), value->second}});
        EXPECT_EQ(finished.status, 1) << name;
        EXPECT_TRUE(finished.err.starts_with("Error: ")) << finished.err;
        EXPECT_NE(finished.err.find(name), std::string::npos) << finished.err;
        // The rejected key starts with "key", so finding no "key" anywhere proves its value is not
        // echoed. Every other variable's report must quote its value.
        if (name == "CV_API_KEY") {
            EXPECT_EQ(finished.err.find("key"), std::string::npos) << "a key is never shown: " << finished.err;
        } else {
            EXPECT_NE(finished.err.find("'" + value->second + "'"), std::string::npos) << finished.err;
        }
        EXPECT_EQ(config_text(), default_config) << name;
    }
    // The command line comes first: --version answers whatever the environment holds.
    EXPECT_EQ(run({"--version"}, {{"CV_LLAMA_THREADS", "abc"}}).status, 0);
}

// A context too small for the sequences it serves stops startup before any
// model loads, instead of failing at the first chat.
TEST_F(DaemonConfiguration, AContextTooSmallForItsSequencesStopsStartup)
{
    write_config(default_config);
    // Traced from the expected report: 512 positions for each of the default 4 sequences gives a
    // floor of 2048, so 3 is refused. With CV_LLAMA_PARALLEL at 2 the floor drops to 1024. A
    // context of 1024 then passes, and the run fails later without naming the variable.
    const auto finished = run({"--model", "/nowhere/model.gguf"}, {{"CV_LLAMA_CONTEXT", "3"}});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err,
              "Error: invalid CV_LLAMA_CONTEXT value '3'\n\nCaused by:\n    must be at least 2048: 512 "
              "positions for each of the 4 sequences of CV_LLAMA_PARALLEL\n");
    EXPECT_EQ(run({"--model", "/nowhere/model.gguf"}, {{"CV_LLAMA_CONTEXT", "1024"}, {"CV_LLAMA_PARALLEL", "2"}})
                  .err.find("CV_LLAMA_CONTEXT"),
              std::string::npos);
}

TEST_F(DaemonConfiguration, PublicBindNeedsAKeyAndTheCommandLineIsKeptEvenSo)
{
    // A key of only spaces does not satisfy the non-loopback check.
    const auto blank = run({"--host", "0.0.0.0"}, {{"CV_API_KEY", "   "}});
    EXPECT_EQ(blank.status, 1);
    EXPECT_EQ(blank.err, "Error: binding to non-loopback host '0.0.0.0' requires --api-key or CV_API_KEY\n");
    // The command line was written back before the key was looked for.
    EXPECT_NE(config_text().find("\"host\": \"0.0.0.0\""), std::string::npos);

    // With a real key the bind check passes, and --port 1 lets the run go on to fail elsewhere.
    // The key's value must not appear in whatever is reported.
    const auto keyed = run({"--host", "0.0.0.0", "--port", "1"}, {{"CV_API_KEY", "secret"}});
    EXPECT_EQ(keyed.err.find("requires --api-key or CV_API_KEY"), std::string::npos) << keyed.err;
    EXPECT_EQ(keyed.err.find("secret"), std::string::npos);
}

TEST_F(DaemonConfiguration, DamagedFilesAreReportedWithTheirCauseAndLeftAlone)
{
    // The fixed seed makes the noise identical on every run.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // Each text is damaged a different way: a missing value, random bytes, 100000 nested openings,
    // and a 10 MiB string that is never closed.
    const std::string damaged[] = {
        "{\"host\": \"127.0.0.1\",\n  \"port\": }",
        noise,
        std::string(100000, '['),
        "{\"host\":\"" + std::string(10 * 1024 * 1024, 'h') + "\"",
    };
    for (const auto& text : damaged) {
        write_config(text);
        const auto finished = run({});
        EXPECT_EQ(finished.status, 1);
        // The report names the file first, then its cause, which must give a line position.
        const std::string head = "Error: failed to parse config: " + config_file().string() + "\n\nCaused by:\n    ";
        EXPECT_TRUE(finished.err.starts_with(head)) << finished.err.substr(0, 300);
        EXPECT_NE(finished.err.find(" at line "), std::string::npos);
        // effective_config returns load_or_default's error before save runs, so a damaged file is
        // never replaced with defaults.
        EXPECT_EQ(config_text(), text);
    }
}

}  // namespace

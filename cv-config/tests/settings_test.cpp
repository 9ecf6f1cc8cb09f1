/*
 * Tests read_settings against environments built from fixed maps, so no real process variables are
 * involved. A bad value for most variables makes the read fail with an error chain that names the
 * variable, quotes the value and states the accepted form. A bad GPU-layers or log value only adds
 * a warning and keeps the default. A last test compares setting_names() with the variable table in
 * the configuration doc, in both directions.
 */
#include "cv_common/files.hpp"
#include "cv_config/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace cv_config {
namespace {

using namespace std::chrono_literals;

// Builds an Environment lookup over a fixed map; std::less<> lets find take the string_view name
// directly. A name not in the map yields nullopt, which read_settings sees as unset.
Environment environment_of(std::map<std::string, std::string, std::less<>> variables)
{
    // The map is moved into the lambda, so the returned function owns its variables and can
    // outlive the argument.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// Reads settings from an environment holding just this one variable, so every other setting stays
// at its default and any error comes from this variable.
cv_common::Result<SettingsReading> read_one(const std::string& name, const std::string& value)
{
    return read_settings(environment_of({{name, value}}));
}

// Joins the error's message with each cause's message, separated by " / ", following cause() until
// it is null. Every expected message below is written in this joined form, e.g. "invalid
// CV_LLAMA_THREADS value 'abc' / must be a whole number from 1 to 512".
std::string chain(const cv_common::Error& error)
{
    std::string text = error.message();
    for (const auto* cause = error.cause(); cause != nullptr; cause = cause->cause()) text += " / " + cause->message();
    return text;
}

TEST(Settings, UnsetAndEmptyVariablesLeaveTheDefaults)
{
    const std::map<std::string, std::string, std::less<>> empty = {
        {"CV_LLAMA_THREADS", ""}, {"CV_LOG", ""}, {"CV_API_KEY", ""}, {"CV_LLAMA_GPU_LAYERS", ""}};
    // The same defaults must come out whether the variables are absent or set to an empty string,
    // and neither case may warn.
    for (const auto& environment : {environment_of({}), environment_of(empty)}) {
        const auto reading = read_settings(environment);
        ASSERT_TRUE(reading) << chain(reading.error());
        EXPECT_TRUE(reading->warnings.empty());
        const Settings& s = reading->settings;
        EXPECT_FALSE(s.api_key);
        EXPECT_TRUE(s.log_filter.enabled(cv_common::log::Level::info, "cv_api"));
        EXPECT_FALSE(s.log_filter.enabled(cv_common::log::Level::debug, "cv_api"));
        EXPECT_EQ(s.llama.gpu_layers, 99);
        EXPECT_FALSE(s.llama.threads);
        EXPECT_EQ(s.llama.idle_release, 300s);
        EXPECT_TRUE(s.llama.prompt_cache);
        EXPECT_EQ(s.llama.parallel, 4);
        EXPECT_EQ(s.llama.queue_limit, 64);
        EXPECT_FALSE(s.api.write_stall);
    }
}

// All values here are valid, so the read succeeds with no warnings; list variables are split at
// commas and their entries trimmed.
TEST(Settings, ValidValuesReachTheirFields)
{
    const auto reading = read_settings(environment_of({
        {"CV_API_KEY", " key "},
        {"CV_ALLOWED_HOSTS", " corvane.lan ,,[fe80::1], 192.168.1.5"},
        {"CV_LOG", "warn,cv_api=debug"},
        {"CV_LLAMA_GPU_LAYERS", "-1"},
        {"CV_LLAMA_RPC", "gpu-box:1, 10.0.0.2:65535 "},
        {"CV_LLAMA_THREADS", "+6"},
        {"CV_HTTP_STALL_MS", "250"},
        {"CV_LLAMA_CONTEXT", "65536"},
        {"CV_LLAMA_IDLE_SECONDS", "0"},
        {"CV_LLAMA_PROMPT_CACHE", "0"},
        {"CV_LLAMA_PARALLEL", "1"},
        {"CV_LLAMA_QUEUE", "0"},
        {"CV_LLAMA_LOAD_ON_DEMAND", "0"},
        {"CV_LLAMA_MAX_MODELS", "3"},
        {"CV_LLAMA_KEEP_ALIVE", "0"},
        {"CV_LLAMA_CHAT_TEMPLATE", "model"},
        {"CV_LLAMA_REASONING", "separate"},
        {"CV_DOWNLOAD_STALL_LIMIT_MS", "1000"},
        {"CV_DOWNLOAD_RETRY_BACKOFF_MS", "1"},
        {"CV_EMBED_MAX_INPUTS", "50000"},
    }));
    ASSERT_TRUE(reading) << chain(reading.error());
    EXPECT_TRUE(reading->warnings.empty());
    const Settings& s = reading->settings;
    EXPECT_EQ(s.api_key, " key ");  // used exactly as set
    // The two empty entries between commas are dropped, surrounding spaces are trimmed and the
    // brackets are removed from the IPv6 literal, leaving three hosts.
    EXPECT_EQ(s.api.allowed_hosts, (std::vector<std::string>{"corvane.lan", "fe80::1", "192.168.1.5"}));
    EXPECT_TRUE(s.log_filter.enabled(cv_common::log::Level::debug, "cv_api"));
    EXPECT_FALSE(s.log_filter.enabled(cv_common::log::Level::info, "cv_models"));
    EXPECT_EQ(s.llama.gpu_layers, -1);
    // Each RPC entry is trimmed and split at the colon into host and port; endpoint() joins them
    // back as "host:port".
    EXPECT_EQ(s.llama.rpc_workers, (std::vector<RpcWorker>{{"gpu-box", 1}, {"10.0.0.2", 65535}}));
    EXPECT_EQ(s.llama.rpc_workers[1].endpoint(), "10.0.0.2:65535");
    // A leading plus sign is accepted here, though a leading space is not (see the error cases
    // below).
    EXPECT_EQ(s.llama.threads, 6);
    EXPECT_EQ(s.api.write_stall, 250ms);
    EXPECT_EQ(s.llama.context_ceiling, 65536);  // a model stretched beyond its training
    // Zero is accepted for idle release, keep alive and queue limit; threads, parallel and max
    // models start at 1, as the error cases show.
    EXPECT_EQ(s.llama.idle_release, 0s);
    EXPECT_FALSE(s.llama.prompt_cache);
    EXPECT_EQ(s.llama.parallel, 1);
    EXPECT_EQ(s.llama.queue_limit, 0);
    EXPECT_FALSE(s.llama.load_on_demand);
    EXPECT_EQ(s.llama.max_models, 3);
    EXPECT_EQ(s.llama.keep_alive, 0s);
    EXPECT_EQ(s.llama.chat_template, ChatTemplateChoice::model);
    EXPECT_EQ(s.llama.reasoning, ReasoningChoice::separate);
    EXPECT_EQ(s.api.download_stall_limit, 1000ms);
    EXPECT_EQ(s.api.download_first_backoff, 1ms);
    EXPECT_EQ(s.api.embed_max_inputs, 50000);
}

// Each case sets one bad variable alone. The read must fail, and the joined error must name the
// variable, quote its value and say what the value must be.
TEST(Settings, AnUnusableValueStopsWithTheVariableTheValueAndWhatItMustBe)
{
    // Builds "h:1,h:2,…,h:17": seventeen distinct workers, one more than the limit of 16 the last
    // case expects.
    std::string seventeen;
    for (int port = 1; port <= 17; ++port) seventeen += (port > 1 ? "," : "") + ("h:" + std::to_string(port));
    // Numbers must be bare digits with at most a leading sign: a leading space, a trailing
    // newline, a letter or an exponent is refused. A newline is shown escaped in the quoted value
    // as \x0a. Keep-alive units must run from hours down to seconds and must end the value. An RPC
    // entry needs a port from 1 to 65535 with no sign, and a host with no brackets or spaces.
    // Empty entries and repeated entries in the RPC list fail.
    const struct {
        std::string name;
        std::string value;
        std::string message;
    } cases[] = {
        {"CV_API_KEY", "key\xed\xb0\x80", "CV_API_KEY must be valid UTF-8"},  // the key itself is not shown
        {"CV_ALLOWED_HOSTS", "a.lan,corvane.lan:8080",
         "invalid CV_ALLOWED_HOSTS value 'a.lan,corvane.lan:8080' / "
         "'corvane.lan:8080' is not a host name"},
        {"CV_ALLOWED_HOSTS", "http://a", "invalid CV_ALLOWED_HOSTS value 'http://a' / 'http://a' is not a host name"},
        {"CV_ALLOWED_HOSTS", "[::1", "invalid CV_ALLOWED_HOSTS value '[::1' / '[::1' is not a host name"},
        {"CV_LLAMA_THREADS", "abc", "invalid CV_LLAMA_THREADS value 'abc' / must be a whole number from 1 to 512"},
        {"CV_LLAMA_THREADS", "0", "invalid CV_LLAMA_THREADS value '0' / must be a whole number from 1 to 512"},
        {"CV_LLAMA_THREADS", "513", "invalid CV_LLAMA_THREADS value '513' / must be a whole number from 1 to 512"},
        {"CV_LLAMA_THREADS", " 2", "invalid CV_LLAMA_THREADS value ' 2' / must be a whole number from 1 to 512"},
        {"CV_LLAMA_THREADS", "2\n", "invalid CV_LLAMA_THREADS value '2\\x0a' / must be a whole number from 1 to 512"},
        {"CV_LLAMA_PARALLEL", "0", "invalid CV_LLAMA_PARALLEL value '0' / must be a whole number from 1 to 256"},
        {"CV_LLAMA_PARALLEL", "four", "invalid CV_LLAMA_PARALLEL value 'four' / must be a whole number from 1 to 256"},
        {"CV_LLAMA_QUEUE", "-1", "invalid CV_LLAMA_QUEUE value '-1' / must be a whole number from 0 to 1000000"},
        {"CV_EMBED_MAX_INPUTS", "0",
         "invalid CV_EMBED_MAX_INPUTS value '0' / must be a whole number from 1 to 1000000"},
        {"CV_LLAMA_CONTEXT", "2147483648",
         "invalid CV_LLAMA_CONTEXT value '2147483648' / must be a whole number from 1 to 2147483647"},
        {"CV_LLAMA_CONTEXT", "+-1",
         "invalid CV_LLAMA_CONTEXT value '+-1' / must be a whole number from 1 to 2147483647"},
        {"CV_LLAMA_IDLE_SECONDS", "1m",
         "invalid CV_LLAMA_IDLE_SECONDS value '1m' / must be a whole number from 0 to 2147483647"},
        {"CV_LLAMA_IDLE_SECONDS", "-1",
         "invalid CV_LLAMA_IDLE_SECONDS value '-1' / must be a whole number from 0 to 2147483647"},
        {"CV_LLAMA_PROMPT_CACHE", "off", "invalid CV_LLAMA_PROMPT_CACHE value 'off' / must be 0 or 1"},
        {"CV_LLAMA_MAX_MODELS", "0", "invalid CV_LLAMA_MAX_MODELS value '0' / must be a whole number from 1 to 64"},
        {"CV_LLAMA_KEEP_ALIVE", "5x",
         "invalid CV_LLAMA_KEEP_ALIVE value '5x' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "30m1h",
         "invalid CV_LLAMA_KEEP_ALIVE value '30m1h' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "5m3",
         "invalid CV_LLAMA_KEEP_ALIVE value '5m3' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "m",
         "invalid CV_LLAMA_KEEP_ALIVE value 'm' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "1.5h",
         "invalid CV_LLAMA_KEEP_ALIVE value '1.5h' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "-5m",
         "invalid CV_LLAMA_KEEP_ALIVE value '-5m' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_KEEP_ALIVE", "596524h",
         "invalid CV_LLAMA_KEEP_ALIVE value '596524h' / must be seconds, a duration such as 5m or 1h30m, or -1 for ever"},
        {"CV_LLAMA_CHAT_TEMPLATE", "Auto",
         "invalid CV_LLAMA_CHAT_TEMPLATE value 'Auto' / must be auto, chatml or model"},
        {"CV_LLAMA_REASONING", "keep", "invalid CV_LLAMA_REASONING value 'keep' / must be drop or separate"},
        {"CV_HTTP_STALL_MS", "0", "invalid CV_HTTP_STALL_MS value '0' / must be a whole number from 1 to 2147483647"},
        {"CV_DOWNLOAD_STALL_LIMIT_MS", "1e3",
         "invalid CV_DOWNLOAD_STALL_LIMIT_MS value '1e3' / must be a whole number from 1 to 2147483647"},
        {"CV_DOWNLOAD_RETRY_BACKOFF_MS", "\xff",
         "invalid CV_DOWNLOAD_RETRY_BACKOFF_MS value '\\xff' / must be a whole number from 1 to 2147483647"},
        {"CV_LLAMA_RPC", "host", "invalid CV_LLAMA_RPC value 'host' / 'host' is not host:port"},
        {"CV_LLAMA_RPC", ":80", "invalid CV_LLAMA_RPC value ':80' / ':80' is not host:port"},
        {"CV_LLAMA_RPC", "a:1,,b:2", "invalid CV_LLAMA_RPC value 'a:1,,b:2' / the list has an empty entry"},
        {"CV_LLAMA_RPC", "a:1,", "invalid CV_LLAMA_RPC value 'a:1,' / the list has an empty entry"},
        {"CV_LLAMA_RPC", "a:0", "invalid CV_LLAMA_RPC value 'a:0' / 'a:0': the port must be a number from 1 to 65535"},
        {"CV_LLAMA_RPC", "a:65536",
         "invalid CV_LLAMA_RPC value 'a:65536' / 'a:65536': the port must be a number from 1 to 65535"},
        {"CV_LLAMA_RPC", "a:+1",
         "invalid CV_LLAMA_RPC value 'a:+1' / 'a:+1': the port must be a number from 1 to 65535"},
        {"CV_LLAMA_RPC", "[::1]:50052",
         "invalid CV_LLAMA_RPC value '[::1]:50052' / '[::1]:50052': the host must be a name or an IPv4 address"},
        {"CV_LLAMA_RPC", "a b:1",
         "invalid CV_LLAMA_RPC value 'a b:1' / 'a b:1': the host must be a name or an IPv4 address"},
        {"CV_LLAMA_RPC", "a:1,a:1", "invalid CV_LLAMA_RPC value 'a:1,a:1' / 'a:1' is listed twice"},
        {"CV_LLAMA_RPC", seventeen,
         "invalid CV_LLAMA_RPC value '" + seventeen + "' / at most 16 workers are supported"},
    };
    // ASSERT_FALSE stops at the first case that wrongly succeeds, because reading.error() would
    // not be valid on a success.
    for (const auto& [name, value, message] : cases) {
        const auto reading = read_one(name, value);
        ASSERT_FALSE(reading) << name << "=" << value;
        EXPECT_EQ(chain(reading.error()), message);
    }
}

// A plain number is seconds; otherwise h, m and s parts are added in that order, e.g. 2h0m5s is
// 7200 + 0 + 5 = 7205 s. Any negative plain number, not only -1, means for ever and is stored as
// nullopt.
TEST(Settings, AKeepAliveIsSecondsADurationOrForEver)
{
    const struct {
        std::string_view value;
        std::optional<std::chrono::seconds> keep_alive;
    } cases[] = {
        {"300", 300s},    {"90s", 90s},      {"5m", 300s},         {"1h", 3600s},
        {"1h30m", 5400s}, {"2h0m5s", 7205s}, {"-1", std::nullopt}, {"-30", std::nullopt},
    };
    for (const auto& [value, keep_alive] : cases) {
        const auto reading = read_one("CV_LLAMA_KEEP_ALIVE", std::string(value));
        ASSERT_TRUE(reading) << value << ": " << chain(reading.error());
        EXPECT_EQ(reading->settings.llama.keep_alive, keep_alive) << value;
    }
}

// The shared context holds 512 positions for each sequence, or startup stops:
// fewer used to fail only at the first batch that carried them all.
TEST(Settings, AContextTooSmallForItsSequencesStopsStartup)
{
    // The floor is 512 times CV_LLAMA_PARALLEL. With the default parallel of 4 it is 2048, so 2047
    // fails and 2048 passes. With parallel 1 it is 512, so 511 fails and 512 passes.
    const struct {
        std::map<std::string, std::string, std::less<>> variables;
        std::string message;  // empty: accepted
    } cases[] = {
        {{{"CV_LLAMA_CONTEXT", "3"}},
         "invalid CV_LLAMA_CONTEXT value '3' / must be at least 2048: 512 positions for each of the 4 sequences of "
         "CV_LLAMA_PARALLEL"},
        {{{"CV_LLAMA_CONTEXT", "2047"}},
         "invalid CV_LLAMA_CONTEXT value '2047' / must be at least 2048: 512 positions for each of the 4 sequences "
         "of CV_LLAMA_PARALLEL"},
        {{{"CV_LLAMA_CONTEXT", "511"}, {"CV_LLAMA_PARALLEL", "1"}},
         "invalid CV_LLAMA_CONTEXT value '511' / must be at least 512: 512 positions for each of the 1 sequences of "
         "CV_LLAMA_PARALLEL"},
        {{{"CV_LLAMA_CONTEXT", "2048"}}, ""},
        {{{"CV_LLAMA_CONTEXT", "512"}, {"CV_LLAMA_PARALLEL", "1"}}, ""},
        {{{"CV_LLAMA_PARALLEL", "256"}}, ""},  // no ceiling set: the model's context is sized at load
    };
    // An empty expected message means the read must succeed; otherwise it must fail with exactly
    // that joined error.
    for (const auto& [variables, message] : cases) {
        const auto reading = read_settings(environment_of(variables));
        if (message.empty()) {
            EXPECT_TRUE(reading) << chain(reading.error());
        } else {
            ASSERT_FALSE(reading) << message;
            EXPECT_EQ(chain(reading.error()), message);
        }
    }
}

// A bad value for these two variables does not stop the read: the setting keeps its default and
// exactly one warning, starting with the variable's name, is added. GPU layers take the whole
// int32 range, but any space, trailing text or overflow falls back to 99.
TEST(Settings, GpuLayersAndTheLogFilterFallBackWithOneWarningNamingTheVariable)
{
    const struct {
        std::string name;
        std::string value;
        std::int32_t layers;
    } cases[] = {
        {"CV_LLAMA_GPU_LAYERS", "0", 0},
        {"CV_LLAMA_GPU_LAYERS", "+12", 12},
        {"CV_LLAMA_GPU_LAYERS", "2147483647", 2147483647},
        {"CV_LLAMA_GPU_LAYERS", "-2147483648", INT32_MIN},
        {"CV_LLAMA_GPU_LAYERS", " 1", 99},
        {"CV_LLAMA_GPU_LAYERS", "12a", 99},
        {"CV_LLAMA_GPU_LAYERS", "2147483648", 99},
        {"CV_LLAMA_GPU_LAYERS", "1 ", 99},
        {"CV_LLAMA_GPU_LAYERS", "\xff", 99},
        {"CV_LOG", "cv_api=loud", 99},
        {"CV_LOG", "a b=info", 99},
    };
    for (const auto& [name, value, layers] : cases) {
        const auto reading = read_one(name, value);
        ASSERT_TRUE(reading) << chain(reading.error());
        EXPECT_EQ(reading->settings.llama.gpu_layers, layers) << value;
        // 99 is the default, so a GPU-layers case that expects 99 is one whose value was refused.
        // Every CV_LOG case here is refused and also leaves layers at 99.
        const bool usable = name == "CV_LLAMA_GPU_LAYERS" && (layers != 99);
        ASSERT_EQ(reading->warnings.size(), usable ? 0u : 1u) << value;
        if (!usable) {
            EXPECT_TRUE(reading->warnings[0].starts_with("invalid " + name + " value '")) << reading->warnings[0];
        }
    }
    // A refused filter leaves the default in place: info is enabled and debug is not.
    const auto filter = read_one("CV_LOG", "cv_api=loud");
    EXPECT_TRUE(filter->settings.log_filter.enabled(cv_common::log::Level::info, "cv_api"));
    EXPECT_FALSE(filter->settings.log_filter.enabled(cv_common::log::Level::debug, "cv_api"));
}

// docs/configuration.md documents every variable the daemon reads, and no
// other CV_ or CORVANE_ one, in the table of its "Environment variables"
// section.
TEST(Settings, TheConfigurationDocTableListsExactlyTheVariablesRead)
{
    // The doc path comes from the CORVANE_CONFIGURATION_DOC_PATH macro, so the test reads the file
    // wherever that points rather than relative to the working directory.
    const auto doc = cv_common::read_file(CORVANE_CONFIGURATION_DOC_PATH);
    ASSERT_TRUE(doc);
    const auto section = doc->find("\n## Environment variables\n");
    ASSERT_NE(section, std::string::npos);
    std::set<std::string> documented;
    // Table rows are the run of lines starting with "|" after the heading. The loop ends at the
    // first following line that does not start with "|", or at the end of the text.
    std::size_t line_start = doc->find("\n|", section);
    while (line_start != std::string::npos && doc->compare(line_start, 2, "\n|") == 0) {
        const std::size_t line_end = doc->find('\n', line_start + 1);
        const std::string line = doc->substr(line_start + 1, line_end - line_start - 1);
        // Only the first cell is searched, up to the second "|" (the search starts past the
        // leading one), so names mentioned in description cells are not counted.
        const std::string first_cell = line.substr(0, line.find('|', 1));
        // Only backticked names beginning with CV_ or CORVANE_ count; capture group 1 is the name
        // without the backticks.
        const std::regex name("`((CV|CORVANE)_[A-Z0-9_]+)`");
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), name), end; it != end; ++it) {
            documented.insert((*it)[1]);
        }
        // line_end is the newline ending this row, which is also where the next "\n|" row would
        // start.
        line_start = line_end;
    }
    std::set<std::string> read;
    for (const auto name : setting_names()) read.emplace(name);
    // The two loops report each direction of mismatch separately, so a single run lists every
    // undocumented name and every documented name that is not read.
    for (const auto& name : read) {
        EXPECT_TRUE(documented.contains(name)) << name << " is read but not in docs/configuration.md";
    }
    for (const auto& name : documented) {
        EXPECT_TRUE(read.contains(name)) << name << " is in docs/configuration.md but not read";
    }
}

}  // namespace
}  // namespace cv_config

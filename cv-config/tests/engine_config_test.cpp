/*
 * Tests the engine settings file under the test fixture's home: creation from defaults, loading
 * without rewriting, saving with owner-only mode, parse errors, validation order, the loopback
 * rule for binding and the endpoint text. The fixture writes and reads the file directly and
 * reports its permission bits, so each test can check exactly what reached disk.
 */
#include "cv_common/files.hpp"
#include "cv_config/engine_config.hpp"
#include "home_fixture.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>

namespace cv_config {
namespace {

// These are the exact bytes to_file_text gives for a default config: two-space indent, model_path
// as null, no api_key key and no trailing newline.
constexpr std::string_view default_file =
    "{\n"
    "  \"host\": \"127.0.0.1\",\n"
    "  \"port\": 38180,\n"
    "  \"model_path\": null,\n"
    "  \"default_model_id\": \"local-gguf\",\n"
    "  \"max_tokens_default\": 4096,\n"
    "  \"temperature_default\": 0.7,\n"
    "  \"cors_origins\": [],\n"
    "  \"expose_model_path\": false,\n"
    "  \"max_request_bytes\": 1048576,\n"
    "  \"max_concurrent_requests\": 4,\n"
    "  \"requests_per_minute\": 0\n"
    "}";

// Only the required keys, on one line, so any rewrite would change these bytes.
constexpr std::string_view required_only =
    R"({"host":"h","port":1,"default_model_id":"m","max_tokens_default":2,"temperature_default":1})";

class EngineConfigFile : public testing::TemporaryHome {
protected:
    void write_config(std::string_view text)
    {
        std::filesystem::create_directories(config_file().parent_path());
        // Binary mode writes the text byte for byte.
        std::ofstream(config_file(), std::ios::binary) << text;
    }
    std::string read_config() { return cv_common::read_file(config_file()).value(); }
    mode_t config_mode()
    {
        struct stat info {};
        EXPECT_EQ(::stat(config_file().c_str(), &info), 0);
        // Only the permission bits are kept, so the result compares with 0600 without the file
        // type bits.
        return info.st_mode & 0777;
    }
};

TEST_F(EngineConfigFile, MissingFileIsCreatedFromDefaultsByteForByteWithOwnerOnlyMode)
{
    const auto config = EngineConfig::load_or_default();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, EngineConfig{});
    // The check compares bytes, so any change to key order, indentation or number format in
    // to_file_text fails here.
    EXPECT_EQ(read_config(), default_file);
    EXPECT_EQ(config_mode(), 0600u);
}

TEST_F(EngineConfigFile, RequiredKeysAloneLoadWithDefaultsAndAreNotRewritten)
{
    write_config(required_only);
    const auto config = EngineConfig::load_or_default();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->host, "h");
    EXPECT_EQ(config->max_request_bytes, 1048576u);
    EXPECT_EQ(config->max_concurrent_requests, 4u);
    // Loading a valid file leaves it untouched, unlike a missing one.
    EXPECT_EQ(read_config(), required_only);
}

TEST_F(EngineConfigFile, SaveReplacesWiderPermissionsAndDropsUnknownKeys)
{
    write_config(
        R"({"host":"h","port":1,"default_model_id":"m","max_tokens_default":2,"temperature_default":1,"x":1})");
    ::chmod(config_file().c_str(), 0644);
    // The unknown key "x" is accepted on load.
    auto config = EngineConfig::load_or_default().value();
    config.cors_origins = {"a", "b"};
    config.api_key = "k";
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(config_mode(), 0600u);
    const std::string text = read_config();
    EXPECT_EQ(text.find("\"x\""), std::string::npos);
    // api_key comes before cors_origins, and arrays put one item on each line.
    EXPECT_NE(text.find("  \"api_key\": \"k\",\n  \"cors_origins\": [\n    \"a\",\n    \"b\"\n  ],\n"),
              std::string::npos);
    EXPECT_EQ(EngineConfig::load_or_default().value(), config);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_file().parent_path()), {}), 1);
}

TEST_F(EngineConfigFile, ParseFailuresNameThePathAndCarryTheReadersMessage)
{
    struct Case {
        std::string text;
        std::string cause_prefix;
    };
    // The second case lacks both host and temperature_default yet names host, and the third case's
    // port of 70000 does not fit 16 bits. Every case must leave the file as written.
    const Case cases[] = {
        {R"({"host":"h","default_model_id":"m","max_tokens_default":2,"temperature_default":1})",
         "missing field `port`"},
        {R"({"port":1,"default_model_id":"m","max_tokens_default":2})", "missing field `host`"},
        {R"({"host":"h","port":70000,"default_model_id":"m","max_tokens_default":2,"temperature_default":1})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"host":"h","host":"i","port":1,"default_model_id":"m","max_tokens_default":2,"temperature_default":1})",
         "duplicate field `host`"},
        {std::string(required_only) + " x", "trailing characters"},
        {std::string(100000, '['), "recursion limit exceeded"},
        {"\x01\xfe\xff random", "expected value"},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        const auto config = EngineConfig::load_or_default();
        ASSERT_FALSE(config.has_value());
        // The outer message names only the path; the reader's own text, with its position, is in
        // the cause.
        EXPECT_EQ(config.error().message(), "failed to parse config: " + config_file().string());
        ASSERT_NE(config.error().cause(), nullptr);
        EXPECT_TRUE(config.error().cause()->message().starts_with(c.cause_prefix)) << config.error().cause()->message();
        EXPECT_NE(config.error().cause()->message().find(" at line "), std::string::npos);
        // A file that fails to parse is never replaced with defaults.
        EXPECT_EQ(read_config(), c.text);
    }
}

TEST(EngineConfigValidate, AppliesRulesInOrder)
{
    struct Case {
        void (*change)(EngineConfig&);
        const char* message;
    };
    // Several cases break two rules at once, so the earlier rule's message must win.
    const Case cases[] = {
        {[](EngineConfig& c) {
             c.host = " \u3000";
             c.port = 0;
         },
         "host must not be empty"},
        {[](EngineConfig& c) {
             c.port = 0;
             c.default_model_id = "";
         },
         "port must be greater than zero"},
        {[](EngineConfig& c) { c.default_model_id = "\t"; }, "default_model_id must not be empty"},
        {[](EngineConfig& c) { c.max_tokens_default = 0; }, "max_tokens_default must be greater than zero"},
        {[](EngineConfig& c) { c.temperature_default = 2.01f; }, "temperature_default must be between 0.0 and 2.0"},
        {[](EngineConfig& c) { c.temperature_default = std::nanf(""); },
         "temperature_default must be between 0.0 and 2.0"},
        {[](EngineConfig& c) { c.api_key = "  "; }, "api_key must not be empty when set"},
        {[](EngineConfig& c) {
             c.cors_origins = {"*", ""};
         },
         "cors_origins must not contain empty origins"},
        {[](EngineConfig& c) { c.max_request_bytes = 0; }, "max_request_bytes must be greater than zero"},
        {[](EngineConfig& c) { c.max_concurrent_requests = 0; }, "max_concurrent_requests must be greater than zero"},
    };
    for (const auto& c : cases) {
        EngineConfig config;
        c.change(config);
        const auto status = config.validate();
        ASSERT_FALSE(status.has_value()) << c.message;
        EXPECT_EQ(status.error().message(), c.message);
    }
    // The boundaries pass: a temperature of exactly 2.0, and a host padded with spaces, which is
    // not blank.
    EngineConfig edge;
    edge.temperature_default = 2.0f;
    edge.host = " 127.0.0.1 ";
    EXPECT_TRUE(edge.validate().has_value());
}

TEST(EngineConfigPublicBind, OnlyLoopbackHostsGoWithoutAKey)
{
    // localhost in any case, padded text and any 127.x.y.z address need no key.
    for (const char* host : {"localhost", "LocalHost", " 127.0.0.2 ", "::1", "127.255.0.1"}) {
        EngineConfig config;
        config.host = host;
        EXPECT_FALSE(config.public_bind_requires_api_key()) << host;
        EXPECT_TRUE(config.validate_public_bind().has_value()) << host;
    }
    // The unspecified addresses, a bracketed ::1, an IPv4-mapped loopback, a public name and
    // host:port text all need a key.
    for (const char* host :
         {"0.0.0.0", "::", "[::1]", "::ffff:127.0.0.1", "192.168.1.10", "example.com", "127.0.0.1:80"}) {
        EngineConfig config;
        config.host = host;
        EXPECT_TRUE(config.public_bind_requires_api_key()) << host;
        EXPECT_EQ(config.validate_public_bind().error().message(),
                  std::string("binding to non-loopback host '") + host + "' requires --api-key or CV_API_KEY");
        // Any key, whatever its value, satisfies the rule.
        config.api_key = "secret";
        EXPECT_TRUE(config.validate_public_bind().has_value());
    }
}

TEST(EngineConfigEndpoint, UsesTheHostAsStored)
{
    EngineConfig config;
    EXPECT_EQ(config.endpoint(), "http://127.0.0.1:38180");
    config.host = "::1";
    config.port = 8080;
    // IPv6 hosts are not bracketed in the endpoint.
    EXPECT_EQ(config.endpoint(), "http://::1:8080");
}

}  // namespace
}  // namespace cv_config

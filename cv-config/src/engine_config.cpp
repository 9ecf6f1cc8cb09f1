/*
 * Loads, validates and saves the engine's JSON settings file, and decides when a bind address
 * needs an API key. load_or_default creates the file from validated defaults when it cannot be
 * found; otherwise it reads, parses and validates the file without rewriting it. save validates
 * before touching disk, then writes the file with owner-only permissions. decode names the
 * required and optional keys for parsing, and to_file_text writes every key in a fixed order.
 */
#include "cv_config/engine_config.hpp"

#include "cv_common/files.hpp"
#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"
#include "cv_common/text.hpp"
#include "cv_config/data_dirs.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace cv_config {

using cv_common::fail;
namespace json = cv_common::json;

namespace {

cv_common::Result<std::filesystem::path> config_path()
{
    auto dir = app_support_dir();
    if (!dir) return dir;
    return *dir / "config.json";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        // Case folding covers ASCII only, other bytes must match exactly, and strings of different
        // lengths never compare equal.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

bool is_loopback_host(std::string_view host)
{
    if (equals_ignoring_ascii_case(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

json::Status decode(const json::Value& value, const json::Path& path, EngineConfig& out)
{
    // Optional keys that are absent keep the value already in out; from_file_text starts from a
    // default-constructed config, so they keep their defaults.
    return json::decode_object(value, path, "struct EngineConfig",
                               {
                                   json::required("host", out.host),
                                   json::required("port", out.port),
                                   json::optional("model_path", out.model_path),
                                   json::required("default_model_id", out.default_model_id),
                                   json::required("max_tokens_default", out.max_tokens_default),
                                   json::required("temperature_default", out.temperature_default),
                                   json::optional("api_key", out.api_key),
                                   json::optional("cors_origins", out.cors_origins),
                                   json::optional("expose_model_path", out.expose_model_path),
                                   json::optional("max_request_bytes", out.max_request_bytes),
                                   json::optional("max_concurrent_requests", out.max_concurrent_requests),
                                   json::optional("requests_per_minute", out.requests_per_minute),
                               });
}

json::Decoded<EngineConfig> EngineConfig::from_file_text(std::string_view text)
{
    EngineConfig config;
    // The reader's error is passed on unchanged; load_or_default later wraps its text as the cause
    // of a message that names the file.
    if (auto status = json::read_document(text, config); !status) return std::unexpected(status.error());
    return config;
}

std::string EngineConfig::to_file_text() const
{
    json::Writer writer(json::Writer::Style::indented);
    writer.begin_object();
    writer.key("host").string(host);
    writer.key("port").number(std::uint64_t{port});
    // model_path is written even when unset, while api_key is left out when unset, so a default
    // file has no api_key key.
    writer.key("model_path").optional_string(model_path);
    writer.key("default_model_id").string(default_model_id);
    writer.key("max_tokens_default").number(std::uint64_t{max_tokens_default});
    writer.key("temperature_default").number(temperature_default);
    if (api_key) writer.key("api_key").string(*api_key);
    writer.key("cors_origins").begin_array();
    for (const auto& origin : cors_origins) writer.string(origin);
    writer.end_array();
    writer.key("expose_model_path").boolean(expose_model_path);
    writer.key("max_request_bytes").number(max_request_bytes);
    writer.key("max_concurrent_requests").number(max_concurrent_requests);
    writer.key("requests_per_minute").number(std::uint64_t{requests_per_minute});
    writer.end_object();
    return writer.take();
}

Result<EngineConfig> EngineConfig::load_or_default()
{
    auto path = config_path();
    if (!path) return fail(path.error());

    // Any failure to stat the file (most often: it does not exist) means defaults.
    std::error_code missing;
    (void)std::filesystem::status(*path, missing);
    // Defaults are saved before they are returned, so the first load leaves a file on disk, and a
    // failing save is reported.
    if (missing) {
        EngineConfig defaults;
        if (auto saved = defaults.save(); !saved) return fail(saved.error());
        return defaults;
    }

    auto text = cv_common::read_file(*path);
    if (!text) return fail(text.error().context("failed to read config: " + path->string()));
    auto config = from_file_text(*text);
    // A file that fails to parse is reported and left as it is; defaults never replace it.
    if (!config) {
        return fail(
            cv_common::Error("failed to parse config: " + path->string(), cv_common::Error(config.error().text())));
    }
    // Parsed values meet the same rules as save, so a file edited by hand cannot bring in an empty
    // host or a zero port.
    if (auto valid = config->validate(); !valid) return fail(valid.error());
    return std::move(*config);
}

Status EngineConfig::save() const
{
    // Because validation comes first, an invalid config never reaches disk and the existing file
    // stays unchanged.
    if (auto valid = validate(); !valid) return valid;
    auto path = config_path();
    if (!path) return fail(path.error());
    if (auto created = cv_common::create_dir_all(path->parent_path()); !created) return created;
    // Mode 0600 keeps the file, which may hold api_key, readable by its owner only.
    return cv_common::write_file_atomically(*path, to_file_text(), 0600);
}

Status EngineConfig::validate() const
{
    using cv_common::is_blank;
    // The rules run in this order, and only the first broken rule is reported.
    if (is_blank(host)) return fail("host must not be empty");
    if (port == 0) return fail("port must be greater than zero");
    if (is_blank(default_model_id)) return fail("default_model_id must not be empty");
    if (max_tokens_default == 0) return fail("max_tokens_default must be greater than zero");
    // isfinite comes first because NaN fails every comparison and would otherwise pass the range
    // check; 0.0 and 2.0 themselves are allowed.
    if (!std::isfinite(temperature_default) || temperature_default < 0.0f || temperature_default > 2.0f)
        return fail("temperature_default must be between 0.0 and 2.0");
    if (api_key && is_blank(*api_key)) return fail("api_key must not be empty when set");
    if (std::ranges::any_of(cors_origins, [](const auto& origin) { return is_blank(origin); }))
        return fail("cors_origins must not contain empty origins");
    if (max_request_bytes == 0) return fail("max_request_bytes must be greater than zero");
    if (max_concurrent_requests == 0) return fail("max_concurrent_requests must be greater than zero");
    return {};
}

bool EngineConfig::public_bind_requires_api_key() const
{
    return !is_loopback_host(cv_common::trim_unicode_whitespace(host));
}

Status EngineConfig::validate_public_bind() const
{
    // Only the key's presence is checked here; a blank key is refused by validate.
    if (public_bind_requires_api_key() && !api_key)
        return fail("binding to non-loopback host '" + host + "' requires --api-key or CV_API_KEY");
    return {};
}

std::string EngineConfig::endpoint() const { return "http://" + host + ":" + std::to_string(port); }

}  // namespace cv_config

/*
 * Reads the daemon's settings from environment variables through one table that pairs each
 * variable name with its parser. read_settings walks the table in order and skips variables that
 * are unset or empty. On an unusable value it either stops, or, when the variable has a fallback,
 * records a warning and leaves the field unchanged. Once every variable is read, a check across
 * fields tests the context size against the number of parallel sequences.
 */
#include "cv_config/settings.hpp"

#include "setting_values.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace cv_config {

namespace {

namespace values = setting_values;
using cv_common::Error;
using cv_common::Result;
using cv_common::Status;

// Moves a parsed value into its field.
template <typename Field, typename Value>
Status store(Field& field, Result<Value> value)
{
    // On failure the field keeps its earlier value, which is what a fallback relies on.
    if (!value) return std::unexpected(value.error());
    field = std::move(*value);
    return {};
}

// One row of the table; its name is both the lookup key and the name shown in messages.
struct Variable {
    std::string_view name;
    // Parses the text into its field; the error says what the value must be.
    Status (*read)(std::string_view text, Settings& settings);
    // What applies instead of an unusable value; when empty, such a value
    // stops startup rather than be guessed at.
    std::string_view fallback = {};
    // A secret's value is never shown in a message.
    bool secret = false;
};

// Adding a variable takes a line here and its field in settings.hpp.
// clang-format off
const Variable variables[] = {
    {"CV_API_KEY", [](auto text, Settings& s) { return store(s.api_key, values::utf8_text(text)); }, {}, true},
    {"CV_ALLOWED_HOSTS", [](auto text, Settings& s) { return store(s.api.allowed_hosts, values::host_names(text)); }},
    {"CV_LOG", [](auto text, Settings& s) { return store(s.log_filter, values::log_filter(text)); },
     "the default filter applies"},
    {"CV_LLAMA_GPU_LAYERS", [](auto text, Settings& s) {
         // The full int32 range is accepted, negative numbers included.
         return store(s.llama.gpu_layers, values::whole_number(text, INT32_MIN, INT32_MAX)); },
     "all layers (99) are offloaded"},
    {"CV_LLAMA_RPC", [](auto text, Settings& s) { return store(s.llama.rpc_workers, values::rpc_workers(text)); }},
    {"CV_LLAMA_THREADS", [](auto text, Settings& s) {
         return store(s.llama.threads, values::whole_number(text, 1, max_generation_threads)); }},
    {"CV_HTTP_STALL_MS", [](auto text, Settings& s) { return store(s.api.write_stall, values::milliseconds(text)); }},
    {"CV_LLAMA_CONTEXT", [](auto text, Settings& s) {
         return store(s.llama.context_ceiling, values::whole_number(text, 1, INT32_MAX)); }},
    {"CV_LLAMA_IDLE_SECONDS", [](auto text, Settings& s) { return store(s.llama.idle_release, values::seconds(text)); }},
    {"CV_LLAMA_PROMPT_CACHE", [](auto text, Settings& s) { return store(s.llama.prompt_cache, values::switch_value(text)); }},
    {"CV_LLAMA_PARALLEL", [](auto text, Settings& s) {
         return store(s.llama.parallel, values::whole_number(text, 1, max_parallel_sequences)); }},
    {"CV_LLAMA_QUEUE", [](auto text, Settings& s) {
         // Zero is allowed here, unlike the other counts in this table.
         return store(s.llama.queue_limit, values::whole_number(text, 0, 1'000'000)); }},
    {"CV_LLAMA_GRAMMAR_TOKEN_MS", [](auto text, Settings& s) {
         return store(s.llama.grammar_token_limit, values::milliseconds(text)); }},
    {"CV_LLAMA_LOAD_ON_DEMAND", [](auto text, Settings& s) {
         return store(s.llama.load_on_demand, values::switch_value(text)); }},
    {"CV_LLAMA_MAX_MODELS", [](auto text, Settings& s) {
         return store(s.llama.max_models, values::whole_number(text, 1, 64)); }},
    {"CV_LLAMA_KEEP_ALIVE", [](auto text, Settings& s) { return store(s.llama.keep_alive, values::keep_alive(text)); }},
    {"CV_LLAMA_CHAT_TEMPLATE", [](auto text, Settings& s) {
         return store(s.llama.chat_template, values::chat_template_choice(text)); }},
    {"CV_LLAMA_REASONING", [](auto text, Settings& s) {
         return store(s.llama.reasoning, values::reasoning_choice(text)); }},
    {"CV_DOWNLOAD_STALL_LIMIT_MS", [](auto text, Settings& s) {
         return store(s.api.download_stall_limit, values::milliseconds(text)); }},
    {"CV_DOWNLOAD_RETRY_BACKOFF_MS", [](auto text, Settings& s) {
         return store(s.api.download_first_backoff, values::milliseconds(text)); }},
    {"CV_EMBED_MAX_INPUTS", [](auto text, Settings& s) {
         return store(s.api.embed_max_inputs, values::whole_number(text, 1, 1'000'000)); }},
};
// clang-format on

Error invalid(const Variable& variable, std::string_view text, const Error& reason)
{
    // A secret gets a single-level message with the variable name and the reason but no value,
    // e.g. "CV_API_KEY must be valid UTF-8". Other variables wrap the reason as the cause, e.g.
    // "invalid CV_LLAMA_QUEUE value 'x'" with the whole-number range message beneath it.
    if (variable.secret) return Error(std::string(variable.name) + " " + reason.message());
    return Error("invalid " + std::string(variable.name) + " value " + values::quoted(text), reason);
}

// The shared context must hold the fewest positions of each sequence it
// serves; fewer fail at the first batch that carries them all.
Status check_context_serves_sequences(const Environment& environment, const LlamaSettings& llama)
{
    if (!llama.context_ceiling) return {};
    // The product is computed in 64 bits so a large CV_LLAMA_PARALLEL cannot overflow it; with
    // parallel 4 the ceiling must reach four times fewest_positions_per_sequence.
    const std::int64_t fewest = std::int64_t{fewest_positions_per_sequence} * llama.parallel;
    if (*llama.context_ceiling >= fewest) return {};
    const Error reason("must be at least " + std::to_string(fewest) + ": " +
                       std::to_string(fewest_positions_per_sequence) + " positions for each of the " +
                       std::to_string(llama.parallel) + " sequences of CV_LLAMA_PARALLEL");
    // The raw text is read back from the environment for quoting, because the settings hold only
    // the parsed number.
    return std::unexpected(Error(
        "invalid CV_LLAMA_CONTEXT value " + values::quoted(environment("CV_LLAMA_CONTEXT").value_or("")), reason));
}

}  // namespace

std::string RpcWorker::endpoint() const { return host + ":" + std::to_string(port); }

Environment process_environment()
{
    // getenv runs on every call, so each lookup sees the environment as it is then, and the value
    // is copied out.
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

Result<SettingsReading> read_settings(const Environment& environment)
{
    SettingsReading reading;
    for (const Variable& variable : variables) {
        const auto text = environment(variable.name);
        // An empty value counts as unset and leaves the field as it was.
        if (!text || text->empty()) continue;
        auto read = variable.read(*text, reading.settings);
        if (read) continue;
        const Error error = invalid(variable, *text, read.error());
        // Without a fallback the first bad value ends the reading, and later variables are not
        // read.
        if (variable.fallback.empty()) return std::unexpected(error);
        // For example: "invalid CV_LOG value 'x' (must be log filter directives such as
        // info,cv_api=debug); the default filter applies".
        reading.warnings.push_back(error.message() + " (" + read.error().message() + "); " +
                                   std::string(variable.fallback));
    }
    // This runs after the loop so it sees the final CV_LLAMA_PARALLEL wherever that sits in the
    // table; a failure here discards any warnings.
    if (auto serves = check_context_serves_sequences(environment, reading.settings.llama); !serves)
        return std::unexpected(serves.error());
    return reading;
}

std::vector<std::string_view> setting_names()
{
    std::vector<std::string_view> names;
    // Names come out in table order.
    for (const Variable& variable : variables) names.push_back(variable.name);
    return names;
}

}  // namespace cv_config

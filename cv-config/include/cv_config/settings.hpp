#pragma once

#include "cv_common/error.hpp"
#include "cv_config/log_filter.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The daemon's environment variables, read and checked once at start. Each
// field names the variable it comes from; an unset variable leaves the field
// as declared here.
namespace cv_config {

// A machine running llama.cpp's ggml-rpc-server that holds part of the model.
struct RpcWorker {
    std::string host;
    std::uint16_t port = 0;

    // "host:port", the form llama.cpp's RPC backend takes.
    std::string endpoint() const;
    bool operator==(const RpcWorker&) const = default;
};

// llama.cpp's own limits: its RPC backend's servers and its thread pool.
inline constexpr std::size_t max_rpc_workers = 16;
inline constexpr std::int32_t max_generation_threads = 512;
// llama.cpp's most sequences in one context (LLAMA_MAX_SEQ).
inline constexpr std::int32_t max_parallel_sequences = 256;
// The fewest positions of the shared context for each sequence it serves.
inline constexpr std::int32_t fewest_positions_per_sequence = 512;

// How a conversation becomes a prompt: `automatic` keeps the fixed ChatML
// layout for models without a template or with a ChatML one, `chatml` always
// uses it, `model` always uses the model's own template.
enum class ChatTemplateChoice { automatic, chatml, model };

// What happens to a reasoning block: dropped from the answer, or handed back
// beside it.
enum class ReasoningChoice { drop, separate };

// Where and how the model runs.
struct LlamaSettings {
    std::int32_t gpu_layers = 99;                 // CV_LLAMA_GPU_LAYERS
    std::vector<RpcWorker> rpc_workers;           // CV_LLAMA_RPC
    std::optional<std::int32_t> threads;          // CV_LLAMA_THREADS; else the physical cores
    std::optional<std::int32_t> context_ceiling;  // CV_LLAMA_CONTEXT; else the model's training context
    std::chrono::seconds idle_release{300};       // CV_LLAMA_IDLE_SECONDS
    bool prompt_cache = true;                     // CV_LLAMA_PROMPT_CACHE
    std::int32_t parallel = 4;                    // CV_LLAMA_PARALLEL: conversations generated at once
    std::int32_t queue_limit = 64;                // CV_LLAMA_QUEUE: generations waiting for a sequence
    bool load_on_demand = true;                   // CV_LLAMA_LOAD_ON_DEMAND
    std::int32_t max_models = 2;                  // CV_LLAMA_MAX_MODELS
    // Nothing: never unloaded for idling.
    std::optional<std::chrono::seconds> keep_alive{300};               // CV_LLAMA_KEEP_ALIVE
    ChatTemplateChoice chat_template = ChatTemplateChoice::automatic;  // CV_LLAMA_CHAT_TEMPLATE
    ReasoningChoice reasoning = ReasoningChoice::drop;                 // CV_LLAMA_REASONING
    // CV_LLAMA_GRAMMAR_TOKEN_MS: the longest one token's draw under a grammar may take.
    std::chrono::milliseconds grammar_token_limit{10'000};
};

// The HTTP API's; an unset duration keeps the default of the part it tunes.
struct ApiSettings {
    std::vector<std::string> allowed_hosts;                           // CV_ALLOWED_HOSTS
    std::int32_t embed_max_inputs = 2048;                             // CV_EMBED_MAX_INPUTS: inputs of one request
    std::optional<std::chrono::milliseconds> write_stall;             // CV_HTTP_STALL_MS
    std::optional<std::chrono::milliseconds> download_stall_limit;    // CV_DOWNLOAD_STALL_LIMIT_MS
    std::optional<std::chrono::milliseconds> download_first_backoff;  // CV_DOWNLOAD_RETRY_BACKOFF_MS
};

struct Settings {
    std::optional<std::string> api_key;                  // CV_API_KEY; blank counts as unset
    LogFilter log_filter = LogFilter::default_filter();  // CV_LOG
    ApiSettings api;
    LlamaSettings llama;
};

// A variable's value by name; nothing when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

struct SettingsReading {
    Settings settings;
    // One line for each variable whose unusable value gave way to its default.
    std::vector<std::string> warnings;
};

// An empty variable counts as unset. A value that does not parse fails with
// a message naming the variable and the value; only CV_LLAMA_GPU_LAYERS and
// CV_LOG fall back to their defaults instead, with a warning.
cv_common::Result<SettingsReading> read_settings(const Environment& environment);

// Every variable read_settings reads, in the order it reads them.
std::vector<std::string_view> setting_names();

}  // namespace cv_config

#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_llama {

// The error codes of the pool's failures: a model that does not fit in
// memory beside the others, a file llama.cpp cannot load, a model that is not
// loaded or is busy when asked to unload.
inline constexpr std::string_view model_too_large = "model_too_large";
inline constexpr std::string_view model_load_failed = "model_load_failed";
inline constexpr std::string_view model_not_loaded = "model_not_loaded";
inline constexpr std::string_view model_busy = "model_busy";
// The code of a cause of a load failure: the model's chat template failed its
// test render, which it will fail again.
inline constexpr std::string_view chat_template_failed = "chat_template_failed";

// A model that requests may name: its library identifier and name, and its file.
struct ModelSource {
    std::string id;
    std::string name;
    std::optional<std::string> path;

    bool operator==(const ModelSource&) const = default;
};

// A model in memory, as the list of loaded models shows it.
struct LoadedModel {
    std::string id;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::int32_t context_ceiling = 0;
    // Requests that hold the model now: generating, or waiting for their turn.
    std::size_t sequences_busy = 0;
    // Unix seconds of the last request's end (or of the load).
    std::int64_t last_used = 0;
    // Unix seconds at which it is unloaded unless asked for again; nothing for
    // the served default and for a busy model.
    std::optional<std::int64_t> unloads_at = std::nullopt;
};

void write_json(cv_common::json::Writer& writer, const LoadedModel& model);

// What a model file's GGUF header says about the model.
struct ModelDetails {
    std::string architecture;
    std::uint64_t parameters = 0;
    // The type most of the weights are stored in, such as "Q8_0" or "F16".
    std::string quantization;
    std::uint64_t context_length = 0;
    bool chat_template = false;
};

void write_json(cv_common::json::Writer& writer, const ModelDetails& details);

// The models in memory, each with its own runtime, and which of them answers a
// request. A runtime handed out keeps its model busy, so it is not unloaded,
// until the last copy of the pointer is dropped.
class ModelPool {
public:
    virtual ~ModelPool() = default;

    // False when requests cannot name a model: the served model answers every
    // request and the pool never loads another.
    virtual bool by_name() const = 0;
    // The model that answers requests naming no library model.
    virtual ModelSource served_default() const = 0;
    // Makes `model` the served default from the next request on.
    virtual void set_served_default(ModelSource model) = 0;
    // The served default's runtime description, also while it is not loaded.
    // Cheap and never blocks.
    virtual RuntimeInfo served_info() const = 0;
    // Over every loaded model: generations waiting for their turn, and
    // generations running now. Cheap and never block.
    virtual std::size_t generations_waiting() const = 0;
    virtual std::size_t sequences_busy() const = 0;
    // The tokens that the last step of each loaded model evaluated, together.
    virtual std::size_t last_batch_size() const = 0;

    // The runtime of `model` (the served default when nothing) if it is loaded
    // now; nothing when it would first have to be loaded. Never blocks.
    virtual std::shared_ptr<LlamaRuntime> loaded_runtime(const std::optional<ModelSource>& model) = 0;
    // The runtime of `model`, loaded first when it is not: one load for every
    // request that asks meanwhile, waiting while every loaded model is busy
    // and no more may be loaded. Cancelling stops the wait, not the load.
    virtual boost::asio::awaitable<cv_common::Result<std::shared_ptr<LlamaRuntime>>> runtime(
        std::optional<ModelSource> model) = 0;

    // Reads the file's header (no weights); blocks on the file.
    virtual cv_common::Result<ModelDetails> details(const std::string& path) const = 0;
    // Renders a small conversation with each chat template the file carries
    // (none is fine), within the template budget, as a load would; fails with
    // "the model's chat template failed: ...". A file whose header llama.cpp
    // cannot read passes: it fails to load before any template runs. Blocks,
    // for seconds at most.
    virtual cv_common::Status check_chat_template(const std::string& path) const = 0;

    // Most recently used first.
    virtual std::vector<LoadedModel> loaded() const = 0;
    // Loads `model` unless it is loaded, and describes it.
    virtual boost::asio::awaitable<cv_common::Result<LoadedModel>> load(ModelSource model) = 0;
    // Unloads the model `id`, which must be idle; describes it as it was.
    virtual boost::asio::awaitable<cv_common::Result<LoadedModel>> unload(std::string id) = 0;

    // The library no longer holds `id`: its model is handed out no more and
    // is unloaded once the requests that hold it end.
    virtual void forget(const std::string& id) = 0;
    // The library calls `id` `name` from now on.
    virtual void rename(const std::string& id, const std::string& name) = 0;
};

}  // namespace cv_llama

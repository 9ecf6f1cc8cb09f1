#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"

#include "cv_common/log.hpp"

#include "cached_context.hpp"
#include "cv_llama/llama_cpp/rpc_workers.hpp"
#include "cv_llama/llama_cpp/settings.hpp"
#include "generation.hpp"
#include "rpc_relay.hpp"

#include <ggml-backend.h>
#include <ggml-rpc.h>
#include <llama.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

// llama.cpp reports every step of a load; that is debugging detail for us.
void log_llama_message(ggml_log_level, const char* text, void*)
{
    std::string_view message(text);
    while (message.ends_with('\n')) message.remove_suffix(1);
    if (!message.empty()) cv_common::log::emit(cv_common::log::Level::debug, "llama_cpp", message);
}

void initialise_backend_once()
{
    static std::once_flag backend_init;
    std::call_once(backend_init, [] {
        llama_log_set(log_llama_message, nullptr);
        llama_backend_init();
        ggml_backend_load_all();
    });
}

// The backend that holds the model: the first GPU when layers are offloaded
// and one exists, else the CPU.
std::string backend_name(std::int32_t gpu_layers)
{
    ggml_backend_dev_t holder = nullptr;
    if (gpu_layers != 0) {
        for (std::size_t i = 0; i < ggml_backend_dev_count() && holder == nullptr; ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            const auto type = ggml_backend_dev_type(device);
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) holder = device;
        }
    }
    if (holder == nullptr) holder = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (holder == nullptr) return "cpu";
    if (std::string_view(ggml_backend_reg_name(ggml_backend_dev_backend_reg(holder))) == "Metal") return "metal";
    std::string name = ggml_backend_dev_name(holder);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// How long the workers together may take to accept a connection and greet;
// a worker that is down fails the start well before it would look hung.
constexpr auto worker_probe_limit = std::chrono::seconds(5);

// A relay for each worker, once the worker has answered.
cv_common::Result<RpcRelays> relays_for(const std::vector<RpcWorker>& workers)
{
    RpcRelays relays;
    const auto deadline = std::chrono::steady_clock::now() + worker_probe_limit;
    for (const auto& worker : workers) {
        if (auto probed = probe_rpc_worker(worker, deadline); !probed) return std::unexpected(probed.error());
        auto relay = RpcRelay::start(worker);
        if (!relay) return std::unexpected(relay.error().context("cannot relay to RPC worker " + worker.endpoint()));
        relays.push_back(std::move(*relay));
    }
    return relays;
}

// The devices that take offloaded layers: every worker's, in the order they
// are listed, then the local GPUs. Layers that are not offloaded stay on the
// local CPU, as llama.cpp always keeps it. Terminated by a null device.
cv_common::Result<std::vector<ggml_backend_dev_t>> offload_devices(const RpcRelays& relays)
{
    std::vector<ggml_backend_dev_t> devices;
    for (const auto& relay : relays) {
        ggml_backend_reg_t server = ggml_backend_rpc_add_server(relay->endpoint().c_str());
        if (server == nullptr) return cv_common::fail("RPC worker " + relay->worker().endpoint() + " offers no devices");
        for (std::size_t i = 0; i < ggml_backend_reg_dev_count(server); ++i) {
            devices.push_back(ggml_backend_reg_dev_get(server, i));
        }
    }
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(device);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) devices.push_back(device);
    }
    devices.push_back(nullptr);
    return devices;
}

std::int32_t generation_threads()
{
    static const std::int32_t threads =
        thread_count_setting(environment_value("CV_LLAMA_THREADS"), physical_core_count());
    return threads;
}

std::shared_ptr<CachedContext> cached_context_for(std::shared_ptr<llama_model> model)
{
    CachedContext::Options options;
    options.threads = generation_threads();
    options.ceiling = context_ceiling_setting(environment_value("CV_LLAMA_CONTEXT"), llama_model_n_ctx_train(model.get()));
    options.reuse = prompt_cache_setting(environment_value("CV_LLAMA_PROMPT_CACHE"));
    return std::make_shared<CachedContext>(std::move(model), options);
}

IdleRelease idle_release_for(std::shared_ptr<CachedContext> context)
{
    const auto seconds = idle_seconds_setting(environment_value("CV_LLAMA_IDLE_SECONDS"));
    return IdleRelease{std::chrono::seconds(seconds), [context = std::move(context)] {
                           context->release();
                           cv_common::log::emit(cv_common::log::Level::debug, "cv_llama", "idle context freed");
                       }};
}

}  // namespace

cv_common::Result<std::shared_ptr<LlamaCppRuntime>> LlamaCppRuntime::load(std::string model_id, std::string model_path,
                                                                           boost::asio::any_io_executor blocking_pool)
{
    initialise_backend_once();
    if (auto status = check_no_nul(model_path); !status) return std::unexpected(status.error());
    const std::string failure = "failed to load GGUF model: " + model_path;
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = gpu_layers_setting(environment_value("CV_LLAMA_GPU_LAYERS"));

    auto workers = rpc_workers_setting(environment_value("CV_LLAMA_RPC"));
    if (!workers) return std::unexpected(workers.error().context(failure));
    auto relays = relays_for(*workers);
    if (!relays) return std::unexpected(relays.error().context(failure));
    auto shared_relays = std::make_shared<const RpcRelays>(std::move(*relays));
    std::vector<ggml_backend_dev_t> devices;
    if (!workers->empty()) {
        auto offload = offload_devices(*shared_relays);
        if (!offload) return std::unexpected(offload.error().context(failure));
        devices = std::move(*offload);
        params.devices = devices.data();
    }

    llama_model* loaded = llama_model_load_from_file(model_path.c_str(), params);
    if (loaded == nullptr) return cv_common::fail(failure);
    // The relays outlive the model: freeing it still talks to the workers.
    std::shared_ptr<llama_model> model(loaded, [shared_relays](llama_model* model) { llama_model_free(model); });
    if (auto workers_kept = check_workers(*shared_relays); !workers_kept) {
        return std::unexpected(workers_kept.error().context(failure));
    }
    std::string backend = backend_name(params.n_gpu_layers);
    if (!workers->empty() && params.n_gpu_layers != 0) backend += "+rpc";
    return std::shared_ptr<LlamaCppRuntime>(new LlamaCppRuntime(std::move(model_id), std::move(model_path),
                                                                std::move(backend), std::move(model),
                                                                std::move(shared_relays), std::move(blocking_pool)));
}

LlamaCppRuntime::LlamaCppRuntime(std::string model_id, std::string model_path, std::string backend,
                                 std::shared_ptr<llama_model> model, std::shared_ptr<const RpcRelays> relays,
                                 boost::asio::any_io_executor blocking_pool)
    : model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      backend_(std::move(backend)),
      context_(cached_context_for(std::move(model))),
      relays_(std::move(relays)),
      runner_(std::move(blocking_pool), idle_release_for(context_))
{
}

RuntimeInfo LlamaCppRuntime::info() const
{
    return RuntimeInfo{"llama.cpp", model_id_, model_path_, backend_, true};
}

Generation LlamaCppRuntime::generation_for(ChatCompletionRequest request) const
{
    if (relays_->empty()) {
        return [context = context_, request = std::move(request)](const Emitter& emit, std::stop_token stop) {
            return generate(*context, request, emit, std::move(stop));
        };
    }
    // A lost worker leaves llama.cpp computing with filler: nothing it gives
    // from then on is released, and the generation fails.
    return [context = context_, relays = relays_, request = std::move(request)](
               const Emitter& emit, std::stop_token stop) -> cv_common::Result<Answer> {
        if (auto kept = check_workers(*relays); !kept) return std::unexpected(kept.error());
        const Emitter checked = [&](std::string_view piece, std::string& output) -> cv_common::Status {
            if (auto kept = check_workers(*relays); !kept) return kept;
            return emit(piece, output);
        };
        auto answer = generate(*context, request, checked, std::move(stop));
        if (auto kept = check_workers(*relays); !kept) return std::unexpected(kept.error());
        return answer;
    };
}

boost::asio::awaitable<cv_common::Result<Answer>> LlamaCppRuntime::complete(ChatCompletionRequest request)
{
    return runner_.complete(generation_for(std::move(request)));
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> LlamaCppRuntime::stream(ChatCompletionRequest request)
{
    return runner_.stream(generation_for(std::move(request)));
}

}  // namespace cv_llama::llama_cpp

#include "load/model_loader.hpp"

#include "load/llama_log.hpp"
#include "rpc/workers.hpp"

#include <ggml-backend.h>
#include <ggml-rpc.h>

#include <cctype>
#include <chrono>
#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

using Clock = std::chrono::steady_clock;

// How long the workers together may take to accept a connection and greet;
// a worker that is down fails the start, or the request, well before it
// would look hung.
constexpr auto worker_probe_limit = std::chrono::seconds(5);
// How long llama.cpp may take to close its connections through a lost
// worker's relay once the model that used them is freed.
constexpr auto old_connections_limit = std::chrono::seconds(5);

// A relay for each worker, once the worker has answered.
cv_common::Result<RpcRelays> relays_for(const std::vector<RpcWorker>& workers)
{
    RpcRelays relays;
    const auto deadline = Clock::now() + worker_probe_limit;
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
// llama.cpp keeps a worker's registration for the life of the process, keyed
// by its endpoint; the relays' endpoints do not change, so a later load finds
// the same devices.
cv_common::Result<std::vector<ggml_backend_dev_t>> offload_devices(const RpcRelays& relays)
{
    std::vector<ggml_backend_dev_t> devices;
    for (const auto& relay : relays) {
        ggml_backend_reg_t server = ggml_backend_rpc_add_server(relay->endpoint().c_str());
        if (server == nullptr)
            return cv_common::fail("RPC worker " + relay->worker().endpoint() + " offers no devices");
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

// The backend that holds the model: the first GPU when layers are offloaded
// and one exists, else the CPU.
std::string local_backend_name(std::int32_t gpu_layers)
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

std::string load_failure(std::string_view model_path)
{
    return "failed to load GGUF model: " + std::string(model_path);
}

}  // namespace

cv_common::Result<std::shared_ptr<ModelLoader>> ModelLoader::create(std::string model_path,
                                                                    const cv_config::LlamaSettings& settings)
{
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = settings.gpu_layers;
    auto relays = relays_for(settings.rpc_workers);
    if (!relays) return std::unexpected(relays.error().context(load_failure(model_path)));
    auto loader = std::shared_ptr<ModelLoader>(
        new ModelLoader(std::move(model_path), params, std::make_shared<RpcRelays>(std::move(*relays))));
    if (loader->split()) {
        auto devices = offload_devices(*loader->relays_);
        if (!devices) return std::unexpected(devices.error().context(load_failure(loader->model_path_)));
        loader->devices_ = std::move(*devices);
    }
    return loader;
}

ModelLoader::ModelLoader(std::string model_path, llama_model_params params, std::shared_ptr<RpcRelays> relays)
    : model_path_(std::move(model_path)), params_(params), relays_(std::move(relays))
{
}

std::string ModelLoader::backend() const
{
    std::string name = local_backend_name(params_.n_gpu_layers);
    if (split() && params_.n_gpu_layers != 0) name += "+rpc";
    return name;
}

cv_common::Status ModelLoader::recover_workers()
{
    const auto deadline = Clock::now() + worker_probe_limit;
    for (const auto& relay : *relays_) {
        if (auto probed = probe_rpc_worker(relay->worker(), deadline); !probed) return probed;
    }
    for (const auto& relay : *relays_) {
        if (auto recovered = relay->recover(Clock::now() + old_connections_limit); !recovered) return recovered;
    }
    return {};
}

cv_common::Result<std::shared_ptr<llama_model>> ModelLoader::load()
{
    if (auto kept = check_workers(); !kept) return std::unexpected(kept.error().context(load_failure(model_path_)));
    llama_model_params params = params_;
    if (split()) params.devices = devices_.data();
    LlamaErrors errors;
    llama_model* loaded = llama_model_load_from_file(model_path_.c_str(), params);
    // The reason (no such file, not GGUF, an unknown architecture, too little
    // memory) is only in what llama.cpp logged.
    if (loaded == nullptr) return cv_common::fail(errors.explain(load_failure(model_path_)));
    // The relays outlive the model: freeing it still talks to the workers.
    std::shared_ptr<llama_model> model(loaded, [relays = relays_](llama_model* model) { llama_model_free(model); });
    // A worker lost while the weights went to it leaves the model incomplete.
    if (auto kept = check_workers(); !kept) return std::unexpected(kept.error().context(load_failure(model_path_)));
    return model;
}

}  // namespace cv_llama::llama_cpp

#pragma once

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"
#include "rpc/relay.hpp"

#include <llama.h>

#include <memory>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {

// Loads the model file with its layers placed as the settings say: on the
// local CPU and GPUs, and, when the settings list RPC workers, on those workers
// through a relay each. A lost worker takes its share of the weights with it,
// so after a loss the model is loaded again, which needs every worker back.
class ModelLoader {
public:
    // Reaches the workers; loads nothing yet. Its errors, and those of
    // `load`, start with "failed to load GGUF model: ".
    static cv_common::Result<std::shared_ptr<ModelLoader>> create(std::string model_path,
                                                                  const cv_config::LlamaSettings& settings);
    ModelLoader(const ModelLoader&) = delete;
    ModelLoader& operator=(const ModelLoader&) = delete;

    // Loads the model; fails while a worker is lost. The model keeps the
    // relays it talks through alive.
    cv_common::Result<std::shared_ptr<llama_model>> load();

    // True when some of the layers are on RPC workers.
    bool split() const { return !relays_->empty(); }
    // Fails with "RPC worker H:P was lost" for the first lost worker.
    cv_common::Status check_workers() const { return llama_cpp::check_workers(*relays_); }
    // Readies lost workers for the next `load`, which needs every worker back:
    // each must answer again, and every model that used a lost one must be
    // freed first. The error names the worker.
    cv_common::Status recover_workers();
    // The backend that holds the model, as /v1/status names it.
    std::string backend() const;

private:
    ModelLoader(std::string model_path, llama_model_params params, std::shared_ptr<RpcRelays> relays);

    std::string model_path_;
    llama_model_params params_;
    std::shared_ptr<RpcRelays> relays_;
    // The devices that take offloaded layers, ending with a null device;
    // empty without workers (llama.cpp then picks the local ones itself).
    std::vector<ggml_backend_dev_t> devices_;
};

}  // namespace cv_llama::llama_cpp

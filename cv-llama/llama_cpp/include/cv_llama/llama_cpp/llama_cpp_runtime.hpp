#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/llama_cpp/generation_runner.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

struct llama_model;

namespace cv_llama::llama_cpp {

class CachedContext;
class RpcRelay;

// The runtime over llama.cpp, in-process. Generations run on the blocking
// pool given to `load`, one at a time, in one context kept between them:
// a prompt evaluates only what follows the part that the previous
// generations left evaluated (unless CV_LLAMA_PROMPT_CACHE is 0). The context
// is freed after CV_LLAMA_IDLE_SECONDS without a generation.
class LlamaCppRuntime final : public LlamaRuntime {
public:
    // Loads a GGUF model; initialises llama.cpp on the first call in the process.
    static cv_common::Result<std::shared_ptr<LlamaCppRuntime>> load(std::string model_id, std::string model_path,
                                                                    boost::asio::any_io_executor blocking_pool);

    RuntimeInfo info() const override;
    std::size_t generations_waiting() const override { return runner_.waiting(); }
    boost::asio::awaitable<cv_common::Result<Answer>> complete(ChatCompletionRequest request) override;
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(ChatCompletionRequest request) override;

private:
    LlamaCppRuntime(std::string model_id, std::string model_path, std::string backend,
                    std::shared_ptr<llama_model> model,
                    std::shared_ptr<const std::vector<std::unique_ptr<RpcRelay>>> relays,
                    boost::asio::any_io_executor blocking_pool);

    // The generation of one request; it shares the context and with it the
    // model, so both stay while any generation runs.
    Generation generation_for(ChatCompletionRequest request) const;

    std::string model_id_;
    std::string model_path_;
    std::string backend_;
    std::shared_ptr<CachedContext> context_;  // touched only under the generation lock
    // Stands between llama.cpp and each RPC worker (none without workers).
    std::shared_ptr<const std::vector<std::unique_ptr<RpcRelay>>> relays_;
    GenerationRunner runner_;
};

}  // namespace cv_llama::llama_cpp

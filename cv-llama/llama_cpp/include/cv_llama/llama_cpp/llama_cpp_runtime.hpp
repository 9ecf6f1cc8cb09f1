#pragma once

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct llama_model;

namespace cv_llama::llama_cpp {

class BatchScheduler;
class CachedContext;
class ChatFormat;
class EmbeddingContext;
class GenerationRunner;
class ModelLoader;

// The runtime over llama.cpp, in-process. Generations run on a thread of
// their own, as many at once as the settings' parallel sequences, batched
// together in one context kept between them: a prompt evaluates only what
// follows the part that an earlier generation in its sequence left evaluated
// (unless the prompt cache is off). The context is freed after the
// settings' idle time without a generation. Prompts are rendered on the
// blocking pool before the generation waits for its turn.
class LlamaCppRuntime final : public LlamaRuntime {
public:
    // Loads a GGUF model, and refuses it when its chat template fails a test
    // render; initialises llama.cpp on the first call in the process.
    static cv_common::Result<std::shared_ptr<LlamaCppRuntime>> load(std::string model_id, std::string model_path,
                                                                    const cv_config::LlamaSettings& settings,
                                                                    boost::asio::any_io_executor blocking);
    ~LlamaCppRuntime() override;

    RuntimeInfo info() const override;
    // What the loaded model takes in memory, and the most positions (prompt
    // and answer) one generation may use; both fixed at load.
    std::uint64_t model_bytes() const { return model_bytes_; }
    std::int32_t context_ceiling() const { return context_ceiling_; }
    std::size_t generations_waiting() const override;
    std::size_t sequences_busy() const override;
    bool queue_full() const override;
    std::size_t last_batch_size() const override;
    boost::asio::awaitable<cv_common::Result<Answer>> complete(ChatCompletionRequest request,
                                                               GenerationObserver observer) override;
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(ChatCompletionRequest request,
                                                                GenerationObserver observer) override;
    // Inputs of up to embedding_positions tokens.
    boost::asio::awaitable<cv_common::Result<Embeddings>> embed(std::vector<EmbeddingInput> inputs) override;
    // The longest input `embed` takes: the context ceiling, at most 8192.
    std::int32_t embedding_positions() const;

private:
    LlamaCppRuntime(std::string model_id, std::string model_path, std::shared_ptr<llama_model> model,
                    std::shared_ptr<ModelLoader> loader, std::shared_ptr<const ChatFormat> format,
                    const cv_config::LlamaSettings& settings, boost::asio::any_io_executor blocking);

    std::string model_id_;
    std::string model_path_;
    std::string backend_;
    std::uint64_t model_bytes_;
    std::shared_ptr<CachedContext> context_;  // touched only on the generation thread
    std::int32_t context_ceiling_;
    std::shared_ptr<BatchScheduler> scheduler_;
    std::shared_ptr<EmbeddingContext> embeddings_;  // touched only on the generation thread
    // How requests become prompts for this model, and where they do.
    std::shared_ptr<const ChatFormat> format_;
    boost::asio::any_io_executor blocking_;
    std::chrono::milliseconds grammar_token_limit_;
    // Last, so that it goes first: its thread is joined before what the
    // generations use.
    std::unique_ptr<GenerationRunner> runner_;
};

}  // namespace cv_llama::llama_cpp

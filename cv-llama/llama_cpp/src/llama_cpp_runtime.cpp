#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"

#include "cv_common/log.hpp"

#include "batch/batch_scheduler.hpp"
#include "batch/cached_context.hpp"
#include "chat/chat_format.hpp"
#include "chat/tokenizer.hpp"
#include "cv_llama/llama_cpp/threads.hpp"
#include "embed/embedding_context.hpp"
#include "load/context_budget.hpp"
#include "load/llama_log.hpp"
#include "load/model_loader.hpp"
#include "runner/generation_runner.hpp"
#include "runner/steps_in_turn.hpp"

#include <fmt/format.h>
#include <llama.h>

#include <chrono>
#include <mutex>
#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

void initialise_backend_once()
{
    static std::once_flag backend_init;
    std::call_once(backend_init, [] {
        llama_log_set(log_llama_message, nullptr);
        llama_backend_init();
        ggml_backend_load_all();
    });
}

// A request may grow the context to the ceiling, and the memory stays taken
// until the idle release: unless CV_LLAMA_CONTEXT says otherwise, the ceiling
// is what half of the memory free at load holds once the model has its share,
// within the training context.
std::int32_t context_ceiling_for(const llama_model& model, std::optional<std::int32_t> configured)
{
    namespace log = cv_common::log;
    const std::int32_t trained = llama_model_n_ctx_train(&model);
    const std::uint64_t per_position = kv_bytes_per_position(model);
    std::optional<std::int32_t> fitting;
    if (const auto available = available_memory()) {
        const auto budget =
            static_cast<std::int64_t>(*available / 2) - static_cast<std::int64_t>(llama_model_size(&model));
        fitting = positions_within(budget, per_position);
    }
    const std::int32_t ceiling = context_ceiling(configured, trained, fitting);
    const std::string kv_cache_mib =
        fmt::format("{:.1f}", static_cast<double>(per_position) * ceiling / (1024.0 * 1024.0));
    const std::string fits = fitting ? std::to_string(*fitting) : "unknown";
    log::emit(log::Level::info, "cv_llama", "context ceiling",
              {log::display("positions", ceiling), log::display("kv_cache_mib", std::string_view(kv_cache_mib)),
               log::display("training_context", trained), log::display("fits_in_memory", std::string_view(fits))});
    return ceiling;
}

std::shared_ptr<CachedContext> cached_context_for(std::shared_ptr<llama_model> model,
                                                  const cv_config::LlamaSettings& settings)
{
    CachedContext::Options options;
    options.threads = generation_threads(settings);
    options.ceiling = context_ceiling_for(*model, settings.context_ceiling);
    options.reuse = settings.prompt_cache;
    options.sequences = settings.parallel;
    return std::make_shared<CachedContext>(std::move(model), options);
}

IdleRelease idle_release_for(std::shared_ptr<CachedContext> context, std::shared_ptr<EmbeddingContext> embeddings,
                             std::chrono::seconds after)
{
    return IdleRelease{after, [context = std::move(context), embeddings = std::move(embeddings)] {
                           context->release();
                           embeddings->release();
                           cv_common::log::emit(cv_common::log::Level::debug, "cv_llama", "idle context freed");
                       }};
}

// Runs one token through the model before the first request, as llama-server
// does at load.
std::function<void()> warm_up_for(std::shared_ptr<CachedContext> context)
{
    return [context = std::move(context)] {
        if (auto warm = context->warm_up(); !warm) {
            cv_common::log::emit(cv_common::log::Level::warn, "cv_llama", "model warm-up failed",
                                 {cv_common::log::display("reason", warm.error().message())});
        }
    };
}

RunnerOptions runner_options(std::shared_ptr<CachedContext> context, std::shared_ptr<EmbeddingContext> embeddings,
                             const cv_config::LlamaSettings& settings)
{
    RunnerOptions options;
    options.sequences = static_cast<std::size_t>(context->sequences());
    options.queue_limit = static_cast<std::size_t>(settings.queue_limit);
    options.idle = idle_release_for(context, std::move(embeddings), settings.idle_release);
    options.warm_up = warm_up_for(std::move(context));
    return options;
}

// Admits the generation of one request, told to `observer` when it ends; it
// shares the scheduler and with it the context and the model, so all stay
// while any generation runs.
GenerationStart generation_for(std::shared_ptr<BatchScheduler> scheduler, std::shared_ptr<const ChatFormat> format,
                               ChatCompletionRequest request, GenerationObserver observer)
{
    return [scheduler = std::move(scheduler), format = std::move(format), request = std::move(request),
            observer = std::move(observer)](Emitter emit, std::stop_token stop, Finish finish) {
        scheduler->start(std::make_unique<SequenceGeneration>(request, format, std::move(emit), std::move(stop),
                                                              std::move(finish), observer));
    };
}

}  // namespace

cv_common::Result<std::shared_ptr<LlamaCppRuntime>> LlamaCppRuntime::load(std::string model_id, std::string model_path,
                                                                          const cv_config::LlamaSettings& settings)
{
    initialise_backend_once();
    if (auto status = check_no_nul(model_path); !status) return std::unexpected(status.error());
    auto loader = ModelLoader::create(model_path, settings);
    if (!loader) return std::unexpected(loader.error());
    auto model = (*loader)->load();
    if (!model) return std::unexpected(model.error());
    auto format = ChatFormat::create(**model, settings.chat_template, settings.reasoning);
    // A model the settings cannot serve fails like any other load, naming its file.
    if (!format) return std::unexpected(format.error().context("failed to load GGUF model: " + model_path));
    return std::shared_ptr<LlamaCppRuntime>(new LlamaCppRuntime(std::move(model_id), std::move(model_path),
                                                                std::move(*model), std::move(*loader),
                                                                std::move(*format), settings));
}

LlamaCppRuntime::LlamaCppRuntime(std::string model_id, std::string model_path, std::shared_ptr<llama_model> model,
                                 std::shared_ptr<ModelLoader> loader, std::shared_ptr<const ChatFormat> format,
                                 const cv_config::LlamaSettings& settings)
    : model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      backend_(loader->backend()),
      model_bytes_(llama_model_size(model.get())),
      context_(cached_context_for(std::move(model), settings)),
      context_ceiling_(context_->ceiling()),
      scheduler_(std::make_shared<BatchScheduler>(context_, loader->split() ? loader : nullptr)),
      embeddings_(std::make_shared<EmbeddingContext>(context_, generation_threads(settings), embedding_positions())),
      format_(std::move(format)),
      runner_(std::make_unique<GenerationRunner>(
          std::make_shared<StepsInTurn>(std::vector<std::shared_ptr<Scheduler>>{scheduler_, embeddings_}),
          runner_options(context_, embeddings_, settings)))
{
}

LlamaCppRuntime::~LlamaCppRuntime() = default;

std::size_t LlamaCppRuntime::generations_waiting() const { return runner_->waiting(); }

std::size_t LlamaCppRuntime::sequences_busy() const { return runner_->running(); }

bool LlamaCppRuntime::queue_full() const { return runner_->queue_full(); }

std::size_t LlamaCppRuntime::last_batch_size() const { return scheduler_->last_batch_size(); }

RuntimeInfo LlamaCppRuntime::info() const { return RuntimeInfo{"llama.cpp", model_id_, model_path_, backend_, true}; }

boost::asio::awaitable<cv_common::Result<Answer>> LlamaCppRuntime::complete(ChatCompletionRequest request,
                                                                            GenerationObserver observer)
{
    return runner_->complete(generation_for(scheduler_, format_, std::move(request), std::move(observer)));
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> LlamaCppRuntime::stream(ChatCompletionRequest request,
                                                                             GenerationObserver observer)
{
    return runner_->stream(generation_for(scheduler_, format_, std::move(request), std::move(observer)));
}

}  // namespace cv_llama::llama_cpp

/*
 * Loads a GGUF model through llama.cpp and serves chat completions from it. load builds the model,
 * loader and chat format, and the constructor wires one cached context shared by a batch scheduler
 * and an embedding context, both given to the generation runner as a StepsInTurn. Each request is
 * rendered to a prompt on the blocking pool, then wrapped as a start function that the runner
 * calls when the request's turn comes, handing a SequenceGeneration to the scheduler. The idle
 * release frees both contexts after the configured quiet time.
 */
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
#include "runner/generation_lock.hpp"
#include "runner/generation_runner.hpp"
#include "runner/piece_channel.hpp"
#include "runner/steps_in_turn.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <llama.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

void initialise_backend_once()
{
    // call_once makes the log hook, backend init and backend loading happen a single time per
    // process, however many models are loaded and from whatever threads.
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
    // When free memory cannot be read, fitting stays empty and the ceiling falls back to the
    // training context.
    if (const auto available = available_memory()) {
        const auto budget =
            static_cast<std::int64_t>(*available / 2) - static_cast<std::int64_t>(llama_model_size(&model));
        // Worked example: 16 GiB available and a 4 GiB model give a budget of 8 − 4 = 4 GiB; at
        // 131072 bytes a position that fits 32768 positions, and a training context of 8192 then
        // caps the ceiling at 8192. A model bigger than half the memory makes the budget negative,
        // which positions_within turns into 512.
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
    // The ceiling is computed, and logged, before the model moves into the context, since
    // context_ceiling_for reads it through the pointer still held here.
    options.ceiling = context_ceiling_for(*model, settings.context_ceiling);
    options.reuse = settings.prompt_cache;
    options.sequences = settings.parallel;
    return std::make_shared<CachedContext>(std::move(model), options);
}

IdleRelease idle_release_for(std::shared_ptr<CachedContext> context, std::shared_ptr<EmbeddingContext> embeddings,
                             std::chrono::seconds after)
{
    // The lambda's captures share ownership of both contexts, so neither is destroyed while the
    // release is still held.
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
        // A failed warm-up is only logged: loading has already succeeded and nothing is stopped.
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
    // context is copied here and only moved on the next line; swapping the two would give
    // idle_release_for an empty pointer.
    options.idle = idle_release_for(context, std::move(embeddings), settings.idle_release);
    options.warm_up = warm_up_for(std::move(context));
    return options;
}

// Renders `request` on the blocking pool, before the request waits for its
// turn: within its budget a template may take seconds, which on the
// generation thread would hold up every running conversation of the model.
// Cancelling the caller stops the render.
boost::asio::awaitable<cv_common::Result<PreparedChat>> rendered(std::shared_ptr<const ChatFormat> format,
                                                                 boost::asio::any_io_executor blocking,
                                                                 ChatCompletionRequest request, std::string model_id,
                                                                 std::chrono::milliseconds grammar_token_limit)
{
    using Result = cv_common::Result<PreparedChat>;
    std::stop_source stop;
    auto render = [format = std::move(format), request = std::move(request), model_id = std::move(model_id), stop,
                   grammar_token_limit]() -> Result {
        namespace log = cv_common::log;
        Result chat = cv_common::fail("the prompt was not rendered");
        try {
            // An exception from prepare becomes an error result, so none escapes from the job
            // posted to the blocking pool.
            chat = format->prepare(request, stop.get_token());
        } catch (...) {
            return cv_common::fail("rendering the prompt failed: " +
                                   cv_common::exception_text(std::current_exception()));
        }
        if (chat) chat->grammar_token_limit = grammar_token_limit;
        // Only a template that ran out of its budget is logged; other render errors go back to the
        // caller alone.
        if (!chat && chat.error().code() == template_budget_exceeded) {
            log::emit(log::Level::warn, "cv_llama", "chat template refused a request",
                      {log::text("model", model_id), log::text("reason", chat.error().message())});
        }
        return chat;
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        [blocking = std::move(blocking), stop](auto handler, auto render) {
            stop_on_cancellation(handler, stop);
            auto caller = boost::asio::get_associated_executor(handler);
            boost::asio::post(blocking, [render = std::move(render), handler = std::move(handler), caller]() mutable {
                // render() runs in this capture, on the blocking pool thread; only the finished
                // result is dispatched to the caller's executor to resume it.
                boost::asio::dispatch(caller, [handler = std::move(handler), chat = render()]() mutable {
                    std::move(handler)(std::move(chat));
                });
            });
        },
        boost::asio::use_awaitable, std::move(render));
}

// Admits the generation of one request, told to `observer` when it ends; it
// shares the scheduler and with it the context and the model, so all stay
// while any generation runs. Started once.
GenerationStart generation_for(std::shared_ptr<BatchScheduler> scheduler, std::shared_ptr<const ChatFormat> format,
                               ChatCompletionRequest request, PreparedChat chat, GenerationObserver observer)
{
    return [scheduler = std::move(scheduler), format = std::move(format), request = std::move(request),
            chat = std::move(chat),
            observer = std::move(observer)](Emitter emit, std::stop_token stop, Finish finish) mutable {
        // The call moves request, chat and the emitter into the SequenceGeneration, which is why
        // the start may run only once; the format pointer is copied and stays shared.
        scheduler->start(std::make_unique<SequenceGeneration>(std::move(request), format, std::move(chat),
                                                              std::move(emit), std::move(stop), std::move(finish),
                                                              observer));
    };
}

}  // namespace

cv_common::Result<std::shared_ptr<LlamaCppRuntime>> LlamaCppRuntime::load(std::string model_id, std::string model_path,
                                                                          const cv_config::LlamaSettings& settings,
                                                                          boost::asio::any_io_executor blocking)
{
    // The backend is set up before any model file is touched.
    initialise_backend_once();
    // The path is checked before the loader exists, so a refused path never reaches the loader.
    if (auto status = check_no_nul(model_path); !status) return std::unexpected(status.error());
    auto loader = ModelLoader::create(model_path, settings);
    if (!loader) return std::unexpected(loader.error());
    // The loader stays alive past the load: the runtime keeps it for its backend and, for a split
    // model, hands it to the scheduler.
    auto model = (*loader)->load();
    if (!model) return std::unexpected(model.error());
    auto format = ChatFormat::create(**model, settings.chat_template, settings.reasoning);
    // A model the settings cannot serve fails like any other load, naming its file.
    if (!format) return std::unexpected(format.error().context("failed to load GGUF model: " + model_path));
    // Each step returns its error unchanged, except the format's, which gains the path; only when
    // all succeed is the runtime built.
    return std::shared_ptr<LlamaCppRuntime>(new LlamaCppRuntime(std::move(model_id), std::move(model_path),
                                                                std::move(*model), std::move(*loader),
                                                                std::move(*format), settings, std::move(blocking)));
}

// Initialisers read earlier ones: model_bytes_ comes from the model before it moves into the
// context, and context_ceiling_, scheduler_ and embeddings_ all use context_, so the members'
// declaration order must keep this sequence. The scheduler gets the loader only for a split model,
// else nullptr.
LlamaCppRuntime::LlamaCppRuntime(std::string model_id, std::string model_path, std::shared_ptr<llama_model> model,
                                 std::shared_ptr<ModelLoader> loader, std::shared_ptr<const ChatFormat> format,
                                 const cv_config::LlamaSettings& settings, boost::asio::any_io_executor blocking)
    : model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      backend_(loader->backend()),
      model_bytes_(llama_model_size(model.get())),
      context_(cached_context_for(std::move(model), settings)),
      context_ceiling_(context_->ceiling()),
      scheduler_(std::make_shared<BatchScheduler>(context_, loader->split() ? loader : nullptr)),
      embeddings_(std::make_shared<EmbeddingContext>(context_, generation_threads(settings), embedding_positions())),
      format_(std::move(format)),
      blocking_(std::move(blocking)),
      grammar_token_limit_(settings.grammar_token_limit),
      runner_(std::make_unique<GenerationRunner>(
          std::make_shared<StepsInTurn>(std::vector<std::shared_ptr<Scheduler>>{scheduler_, embeddings_}),
          runner_options(context_, embeddings_, settings)))
{
}

LlamaCppRuntime::~LlamaCppRuntime() = default;

// These four report straight from the runner and scheduler and keep no state of their own.
std::size_t LlamaCppRuntime::generations_waiting() const { return runner_->waiting(); }

std::size_t LlamaCppRuntime::sequences_busy() const { return runner_->running(); }

bool LlamaCppRuntime::queue_full() const { return runner_->queue_full(); }

std::size_t LlamaCppRuntime::last_batch_size() const { return scheduler_->last_batch_size(); }

RuntimeInfo LlamaCppRuntime::info() const { return RuntimeInfo{"llama.cpp", model_id_, model_path_, backend_, true}; }

boost::asio::awaitable<cv_common::Result<Answer>> LlamaCppRuntime::complete(ChatCompletionRequest request,
                                                                            GenerationObserver observer)
{
    // request is copied into the render here and moved into the generation after, so it stays
    // valid for both.
    auto chat = co_await rendered(format_, blocking_, request, model_id_, grammar_token_limit_);
    if (!chat) co_return std::unexpected(chat.error());
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
    GenerationStart generation =
        generation_for(scheduler_, format_, std::move(request), std::move(*chat), std::move(observer));
    // Waits for the runner's turn and the whole answer; a render failure returned above never
    // enters the queue.
    co_return co_await runner_->complete(std::move(generation));
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> LlamaCppRuntime::stream(ChatCompletionRequest request,
                                                                             GenerationObserver observer)
{
    auto chat = co_await rendered(format_, blocking_, request, model_id_, grammar_token_limit_);
    // stream has no error result, so a render failure is handed back as the stream
    // failed_piece_stream builds from the error.
    if (!chat) co_return failed_piece_stream(chat.error());
    GenerationStart generation =
        generation_for(scheduler_, format_, std::move(request), std::move(*chat), std::move(observer));
    co_return co_await runner_->stream(std::move(generation));
}

}  // namespace cv_llama::llama_cpp

#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"

#include "cv_common/log.hpp"

#include "cached_context.hpp"
#include "cv_llama/llama_cpp/settings.hpp"
#include "generation.hpp"

#include <ggml-backend.h>
#include <llama.h>

#include <cctype>
#include <mutex>
#include <string_view>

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
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = gpu_layers_setting(environment_value("CV_LLAMA_GPU_LAYERS"));
    llama_model* loaded = llama_model_load_from_file(model_path.c_str(), params);
    if (loaded == nullptr) return cv_common::fail("failed to load GGUF model: " + model_path);
    std::shared_ptr<llama_model> model(loaded, llama_model_free);
    std::string backend = backend_name(params.n_gpu_layers);
    return std::shared_ptr<LlamaCppRuntime>(new LlamaCppRuntime(std::move(model_id), std::move(model_path),
                                                                std::move(backend), std::move(model),
                                                                std::move(blocking_pool)));
}

LlamaCppRuntime::LlamaCppRuntime(std::string model_id, std::string model_path, std::string backend,
                                 std::shared_ptr<llama_model> model, boost::asio::any_io_executor blocking_pool)
    : model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      backend_(std::move(backend)),
      context_(cached_context_for(std::move(model))),
      runner_(std::move(blocking_pool), idle_release_for(context_))
{
}

RuntimeInfo LlamaCppRuntime::info() const
{
    return RuntimeInfo{"llama.cpp", model_id_, model_path_, backend_, true};
}

Generation LlamaCppRuntime::generation_for(ChatCompletionRequest request) const
{
    return [context = context_, request = std::move(request)](const Emitter& emit, std::stop_token stop) {
        return generate(*context, request, emit, std::move(stop));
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

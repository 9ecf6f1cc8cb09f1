// Prompt processing and decoding speed of LlamaCppRuntime::complete on one
// model. Prints "pp512 <tokens/s>" and "tg128 <tokens/s>"; bench/runtime_bench.sh
// sets these next to llama-bench.
#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"
#include "cv_llama/llama_cpp/prompt.hpp"
#include "cv_llama/llama_cpp/threads.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <llama.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using cv_llama::ChatCompletionRequest;
using cv_llama::llama_cpp::LlamaCppRuntime;
using Clock = std::chrono::steady_clock;

// The sizes behind the printed names pp512 and tg128.
constexpr int prompt_tokens = 512;
constexpr std::uint32_t generated_tokens = 128;

// Frees the vocabulary-only model held by TokenCounter.
struct VocabDeleter {
    void operator()(llama_model* model) const { llama_model_free(model); }
};

// Counts tokens the way the runtime does: specials added, special text parsed.
class TokenCounter {
public:
    explicit TokenCounter(const std::string& model_path)
    {
        llama_model_params params = llama_model_default_params();
        // Loads the vocabulary without the weights, so counting tokens costs little memory.
        params.vocab_only = true;
        model_.reset(llama_model_load_from_file(model_path.c_str(), params));
        if (!model_) throw std::runtime_error("cannot read the vocabulary of " + model_path);
    }
    int count(const std::string& text) const
    {
        // With no output buffer and a capacity of 0, llama_tokenize returns minus the number of
        // tokens needed, so negating it gives the count.
        return -llama_tokenize(llama_model_get_vocab(model_.get()), text.c_str(),
                               static_cast<std::int32_t>(text.size()), nullptr, 0, true, true);
    }

private:
    std::unique_ptr<llama_model, VocabDeleter> model_;
};

ChatCompletionRequest request_for(std::string content, std::uint32_t max_tokens)
{
    return ChatCompletionRequest{"bench", {{"user", std::move(content)}}, 0.0f, max_tokens, std::nullopt};
}

// A user message whose rendered prompt is exactly `target` tokens long.
ChatCompletionRequest prompt_of_length(const TokenCounter& counter, int target)
{
    // Starts at one word per token, renders the whole chat prompt, counts its tokens and corrects
    // the word count by the difference. If 512 words render to 530 tokens, the next try uses 494
    // words. It gives up after 8 tries.
    int words = target;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string content = "hello";
        for (int i = 1; i < words; ++i) content += " hello";
        auto request = request_for(content, 1);
        const int tokens = counter.count(cv_llama::llama_cpp::render_chat_prompt(request.messages).text());
        if (tokens == target) return request;
        words += target - tokens;
    }
    throw std::runtime_error(fmt::format("cannot build a {}-token prompt", target));
}

// Each call gets a new io_context that runs until the completion ends. The time covers the whole
// completion, and a failed result throws its message.
double seconds_for(LlamaCppRuntime& runtime, const ChatCompletionRequest& request, std::string* answer = nullptr)
{
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto result = boost::asio::co_spawn(io, runtime.complete(request, {}), boost::asio::use_future);
    io.run();
    // With use_future, an exception thrown in the coroutine is rethrown here.
    const auto text = result.get();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!text) throw std::runtime_error(text.error().message());
    if (answer) *answer = text->text;
    return elapsed.count();
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Speed of LlamaCppRuntime::complete: pp512 and tg128 in tokens per second.");
    std::string model_path;
    int repetitions = 3;
    bool print_threads = false;
    app.add_option("--model", model_path, "GGUF model");
    app.add_option("--repetitions", repetitions, "runs per figure (the mean is printed)")->capture_default_str();
    app.add_flag("--print-threads", print_threads, "print the generation thread count and exit");
    CLI11_PARSE(app, argc, argv);

    using namespace cv_llama::llama_cpp;
    // The daemon's settings, CV_LLAMA_THREADS among them.
    const auto read = cv_config::read_settings(cv_config::process_environment());
    // Bad settings end the run before any model is loaded.
    if (!read) {
        fmt::print(stderr, "{}\n", read.error().message());
        return 1;
    }
    cv_config::LlamaSettings settings = read->settings.llama;
    if (print_threads) {
        // Prints the thread count generation_threads derives from the settings; no model is
        // loaded.
        fmt::print("{}\n", generation_threads(settings));
        return 0;
    }
    // Every prompt is evaluated whole, as llama-bench does: a cached prompt
    // would measure nothing.
    settings.prompt_cache = false;
    try {
        // The pool is declared before the runtime, so it is destroyed after it.
        boost::asio::thread_pool blocking(1);
        auto loaded = LlamaCppRuntime::load("bench", model_path, settings, blocking.get_executor());
        if (!loaded) throw std::runtime_error(loaded.error().message());
        LlamaCppRuntime& runtime = **loaded;
        const TokenCounter counter(model_path);

        // Prompt processing: one decode of the whole prompt, one token drawn.
        const auto long_prompt = prompt_of_length(counter, prompt_tokens);
        // Decoding: the same short prompt with budgets of 1 and 128 tokens;
        // the difference is 127 single-token decodes.
        const auto short_one = request_for("Write a story.", 1);
        const auto short_long = request_for("Write a story.", generated_tokens);
        // An untimed first completion, so the one-time startup cost stays out of the figures.
        seconds_for(runtime, short_one);  // warm-up

        double prompt_seconds = 0, decode_seconds = 0;
        std::string answer;
        for (int i = 0; i < repetitions; ++i) {
            prompt_seconds += seconds_for(runtime, long_prompt);
            // The 128-token run minus the 1-token run of the same prompt removes the prompt
            // evaluation and the first token. That leaves 127 single-token decodes. Temperature 0
            // is set in request_for.
            decode_seconds += seconds_for(runtime, short_long, &answer) - seconds_for(runtime, short_one);
        }
        // Only the last answer is checked. Below 128*3/4 = 96 tokens it warns that tg128 may count
        // tokens that were never generated.
        const int answer_tokens = counter.count(answer);
        if (answer_tokens < static_cast<int>(generated_tokens) * 3 / 4)
            fmt::print(stderr, "warning: the answer re-tokenizes to only {} tokens; it may have stopped early\n",
                       answer_tokens);
        // Total tokens over total seconds. Three repetitions taking 1.5 s in all give 512*3/1.5 =
        // 1024 tokens/s.
        fmt::print("pp512 {:.3f}\n", prompt_tokens * repetitions / prompt_seconds);
        // 127 decodes per repetition, matching the subtraction above.
        fmt::print("tg128 {:.3f}\n", (generated_tokens - 1) * repetitions / decode_seconds);
    } catch (const std::exception& error) {
        fmt::print(stderr, "runtime-bench: {}\n", error.what());
        return 1;
    }
    return 0;
}

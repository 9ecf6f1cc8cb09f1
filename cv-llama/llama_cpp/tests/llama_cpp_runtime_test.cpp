/*
 * Exercises LlamaCppRuntime end to end on the tiny GGUF test models: loading and its failures,
 * greedy answers through complete and stream, token budgets, the context ceiling, prompt caching,
 * and observer reports. The fixture loads each runtime with a one-thread pool as its
 * prompt-rendering executor. It runs every coroutine call to completion on a fresh io_context,
 * blocking on a future for the result. Reports gathers the GenerationReport callbacks, which
 * arrive from the generation thread, behind a mutex and a condition variable so that tests can
 * wait for a given number.
 */
#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"

#include "cv_common/files.hpp"
#include "cv_testing/process.hpp"
#include "test_models.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using boost::asio::awaitable;

using test_support::TestModels;
using ::testing::HasSubstr;

class LlamaCppRuntimeTest : public ::testing::Test {
protected:
    // Where prompts are rendered.
    boost::asio::thread_pool blocking_{1};

    // On failure, this records a non-fatal test failure with the load error and returns nullptr,
    // so callers ASSERT_TRUE on the pointer.
    std::shared_ptr<LlamaCppRuntime> load(cv_testing::TestModelType type = cv_testing::TestModelType::f16,
                                          const cv_config::LlamaSettings& settings = {})
    {
        auto runtime =
            LlamaCppRuntime::load("tiny", TestModels::path(type).string(), settings, blocking_.get_executor());
        if (!runtime) ADD_FAILURE() << runtime.error().message();
        return runtime ? *runtime : nullptr;
    }

    template <class T>
    T run(awaitable<T> task)
    {
        boost::asio::io_context io;
        // use_future hands the result back through a future, whose get rethrows any exception the
        // coroutine threw.
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.run();
        return result.get();
    }

    cv_common::Result<Answer> complete(LlamaCppRuntime& runtime, ChatCompletionRequest request,
                                       GenerationObserver observer = {})
    {
        return run(runtime.complete(std::move(request), std::move(observer)));
    }

    cv_common::Result<std::string> text(LlamaCppRuntime& runtime, ChatCompletionRequest request)
    {
        auto answer = complete(runtime, std::move(request));
        if (!answer) return std::unexpected(answer.error());
        return std::move(answer->text);
    }

    // Collects every item, error items included, until next yields nothing.
    std::vector<StreamItem> stream(LlamaCppRuntime& runtime, ChatCompletionRequest request)
    {
        // Passes the runtime and request as parameters rather than captures, so they live in the
        // coroutine frame. Captures would die with the temporary lambda before the coroutine
        // resumes in run.
        return run([](LlamaCppRuntime& runtime, ChatCompletionRequest request) -> awaitable<std::vector<StreamItem>> {
            std::vector<StreamItem> items;
            auto stream = co_await runtime.stream(std::move(request), {});
            while (auto item = co_await stream->next()) items.push_back(std::move(*item));
            co_return items;
        }(runtime, std::move(request)));
    }

    // Builds a request for model "tiny" with a fixed system message. The default temperature of 0
    // is the greedy case the repeat tests rely on; max_tokens defaults to 24.
    static ChatCompletionRequest chat(std::string content, std::optional<std::uint32_t> max_tokens = 24,
                                      float temperature = 0.0f)
    {
        return ChatCompletionRequest{
            "tiny", {{"system", "Be brief."}, {"user", std::move(content)}}, temperature, max_tokens, std::nullopt};
    }
};

TEST_F(LlamaCppRuntimeTest, DescribesTheModelAndTheBackendThatHoldsIt)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const RuntimeInfo info = runtime->info();
    EXPECT_EQ(info.runtime, "llama.cpp");
    EXPECT_EQ(info.model_id, "tiny");
    EXPECT_EQ(info.model_path, TestModels::path(cv_testing::TestModelType::f16).string());
    EXPECT_EQ(info.backend, "cpu");  // this machine has no GPU
    EXPECT_TRUE(info.ready);
}

TEST_F(LlamaCppRuntimeTest, GreedyAnswersRepeatAndStreamInTheSamePieces)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const auto first = text(*runtime, chat("Hi"));
    const auto second = text(*runtime, chat("Hi"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->empty());
    // Greedy decoding of the same prompt must give the same text twice.
    EXPECT_EQ(second.value(), *first);

    std::string streamed;
    for (const StreamItem& item : stream(*runtime, chat("Hi"))) streamed += item.value().content;
    // The streamed pieces must join into exactly the text of the whole answer.
    EXPECT_EQ(streamed, *first);

    // A positive temperature samples through the whole chain and still answers.
    EXPECT_TRUE(complete(*runtime, chat("Hi", 8, 0.8f)));
}

TEST_F(LlamaCppRuntimeTest, OneTokenBudgetDrawsOneToken)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const auto longer = text(*runtime, chat("Hi", 24));
    const auto one = text(*runtime, chat("Hi", 1));
    const auto zero = text(*runtime, chat("Hi", 0));  // raised to 1
    ASSERT_TRUE(longer && one && zero);
    EXPECT_FALSE(one->empty());
    EXPECT_LT(one->size(), longer->size());
    // Two budgets on the same greedy prompt must share their prefix, so the one-token answer
    // begins the longer one.
    EXPECT_TRUE(longer->starts_with(*one));
    EXPECT_EQ(*zero, *one);
}

TEST_F(LlamaCppRuntimeTest, AQuantizedModelAnswers)
{
    auto runtime = load(cv_testing::TestModelType::q8_0);
    ASSERT_TRUE(runtime);
    const auto answer = text(*runtime, chat("Hi"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(answer->empty());
}

TEST_F(LlamaCppRuntimeTest, RefusesRequestsItCannotGenerate)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    struct Case {
        ChatCompletionRequest request;
        std::string message;
    };
    // The NUL lies after "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nab".
    const std::size_t nul_offset = std::string("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nab").size();
    const Case cases[] = {
        {chat(std::string("ab\0c", 4)), "nul byte found in provided data at position: " + std::to_string(nul_offset)},
    };
    for (const Case& c : cases) {
        const auto answer = complete(*runtime, c.request);
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().message(), c.message);
        const auto items = stream(*runtime, c.request);
        // A stream reports the refusal as its single item.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].error().message(), c.message);
    }
    // The runtime still answers after a refusal.
    EXPECT_TRUE(complete(*runtime, chat("Hi")));
}

// The reports of generations, which come from the generation thread.
class Reports {
public:
    GenerationObserver observer()
    {
        // Called on the generation thread while the test thread may be waiting, hence the lock.
        return [this](const GenerationReport& report) {
            std::lock_guard lock(mutex_);
            reports_.push_back(report);
            added_.notify_all();
        };
    }
    // Waits until there are `count`.
    std::vector<GenerationReport> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // The predicate handles spurious wake-ups and also returns at once when enough reports are
        // already there.
        added_.wait(lock, [&] { return reports_.size() >= count; });
        // Returns a copy of every report so far, which may be more than count.
        return reports_;
    }

private:
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<GenerationReport> reports_;
};

TEST_F(LlamaCppRuntimeTest, EveryGenerationThatBeganIsReportedHoweverItEnded)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    Reports reported;
    const GenerationObserver observe = reported.observer();
    using End = GenerationReport::End;

    // Taken before the request, so first_token_at must come after it.
    const auto start = GenerationReport::Clock::now();
    const auto whole = complete(*runtime, chat("Hi", 6), observe);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->finish_reason, FinishReason::length);  // the tiny model never ends an answer early
    auto reports = reported.wait_for(1);
    EXPECT_EQ(reports[0].end, End::length);
    EXPECT_EQ(reports[0].usage.prompt_tokens, whole->usage.prompt_tokens);
    EXPECT_EQ(reports[0].usage.completion_tokens, 6u);
    ASSERT_TRUE(reports[0].first_token_at);
    EXPECT_GT(*reports[0].first_token_at, start);
    EXPECT_GT(reports[0].prompt_time.count(), 0);
    EXPECT_GT(reports[0].decode_time.count(), 0);

    // A stream read to its end says why it ended; one dropped after its first
    // piece is reported cancelled with the tokens it drew.
    const auto [reason, pieces] =
        run([](LlamaCppRuntime& runtime, GenerationObserver observe) -> awaitable<std::pair<FinishReason, int>> {
            int pieces = 0;
            auto stream = co_await runtime.stream(chat("Hi", 5), observe);
            while (co_await stream->next()) ++pieces;
            const FinishReason reason = stream->finish_reason();
            // Reads one piece, then the coroutine returns and destroys the stream mid-generation,
            // which must be reported as cancelled.
            auto dropped = co_await runtime.stream(chat("Something else", 200), observe);
            (void)co_await dropped->next();
            co_return std::pair{reason, pieces};
        }(*runtime, observe));
    EXPECT_EQ(reason, FinishReason::length);
    EXPECT_GT(pieces, 0);
    reports = reported.wait_for(3);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].end, End::length);
    EXPECT_EQ(reports[2].end, End::cancelled);
    EXPECT_GE(reports[2].usage.completion_tokens, 1u);
    EXPECT_LT(reports[2].usage.completion_tokens, 200u);

    // A prompt with a NUL byte fails, and its report shows no completion tokens.
    EXPECT_FALSE(complete(*runtime, chat(std::string("a\0", 2)), observe));
    reports = reported.wait_for(4);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].end, End::failed);
    EXPECT_EQ(reports[3].usage.completion_tokens, 0u);
}

TEST_F(LlamaCppRuntimeTest, AConversationReusesItsHistoryAndAnswersAsWithoutTheCache)
{
    cv_config::LlamaSettings without_cache;
    // A second runtime without the prompt cache serves as the reference for every cached answer.
    without_cache.prompt_cache = false;
    auto uncached = load(cv_testing::TestModelType::f16, without_cache);
    auto runtime = load();
    ASSERT_TRUE(runtime && uncached);

    auto first_turn = chat("Tell me about the sea.", 12);
    const auto first = complete(*runtime, first_turn);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->usage.cached_tokens, 0u);
    EXPECT_EQ(first->usage.completion_tokens, 12u);  // the tiny model never ends an answer early
    // Caching must not change what a greedy answer says.
    EXPECT_EQ(text(*uncached, first_turn).value(), first->text);

    // A stream dropped after its first piece leaves tokens of its own behind.
    run([](LlamaCppRuntime& runtime) -> awaitable<void> {
        auto stream = co_await runtime.stream(chat("Something else", 200), {});
        (void)co_await stream->next();
    }(*runtime));

    // The second turn repeats the first turn's messages and adds to them, so its prompt begins
    // with tokens the cache already holds.
    auto second_turn = first_turn;
    second_turn.messages.push_back({"assistant", first->text});
    second_turn.messages.push_back({"user", "And the ships?"});
    const auto second = complete(*runtime, second_turn);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_GT(second->usage.cached_tokens, 0u);  // the system message at least
    EXPECT_EQ(text(*uncached, second_turn).value(), second->text);
    const auto uncached_usage = complete(*uncached, second_turn).value().usage;
    EXPECT_EQ(uncached_usage.cached_tokens, 0u);
    // Both runtimes count the same prompt; only how much of it came from the cache differs.
    EXPECT_EQ(uncached_usage.prompt_tokens, second->usage.prompt_tokens);

    // The same conversation again: all but its last token comes from the cache.
    const auto again = complete(*runtime, second_turn);
    ASSERT_TRUE(again);
    // For example, a 40-token prompt seen before must take 39 tokens from the cache, leaving one
    // to evaluate.
    EXPECT_EQ(again->usage.cached_tokens, again->usage.prompt_tokens - 1);
    EXPECT_EQ(again->text, second->text);

    // A stream reports the same counts once it has ended.
    const Usage streamed = run([](LlamaCppRuntime& runtime, ChatCompletionRequest request) -> awaitable<Usage> {
        auto stream = co_await runtime.stream(std::move(request), {});
        while (co_await stream->next()) {
        }
        co_return stream->usage();
    }(*runtime, second_turn));
    EXPECT_EQ(streamed.prompt_tokens, again->usage.prompt_tokens);
    EXPECT_EQ(streamed.cached_tokens, again->usage.cached_tokens);
    EXPECT_EQ(streamed.completion_tokens, again->usage.completion_tokens);
}

TEST_F(LlamaCppRuntimeTest, TheContextCeilingCutsBudgetsAndRefusesPromptsWithoutRoom)
{
    cv_config::LlamaSettings small_context;
    // Every generation must fit prompt and answer within 64 tokens.
    small_context.context_ceiling = 64;
    auto runtime = load(cv_testing::TestModelType::f16, small_context);
    ASSERT_TRUE(runtime);

    // A budget far beyond the context ends where the context does, also one
    // beyond every 32-bit signed count.
    for (const std::uint32_t budget : {2000000000u, 2147483648u, 4294967295u}) {
        const auto huge = complete(*runtime, chat("Hi", budget));
        ASSERT_TRUE(huge) << huge.error().message();
        // The answer fills the context exactly, whatever the budget.
        EXPECT_EQ(huge->usage.prompt_tokens + huge->usage.completion_tokens, 64u);
        EXPECT_EQ(huge->finish_reason, FinishReason::length);
    }

    std::string long_text;
    // 80 repetitions of "word " are expected to leave no room in 64 tokens.
    for (int i = 0; i < 80; ++i) long_text += "word ";
    const auto refused = complete(*runtime, chat(long_text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), context_length_exceeded);
    EXPECT_TRUE(refused.error().message().starts_with("the prompt has ")) << refused.error().message();
    EXPECT_TRUE(
        refused.error().message().ends_with(" tokens, which leaves no room for an answer in a context of 64 tokens"))
        << refused.error().message();
    const auto items = stream(*runtime, chat(long_text));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().code(), context_length_exceeded);

    // The runtime still answers after a refusal.
    EXPECT_TRUE(complete(*runtime, chat("Hi")));
}

// The error and every cause below it, one per line.
std::string chain(const cv_common::Error& error)
{
    std::string text = error.message();
    // Walks cause pointers until null, adding one line per cause.
    for (const auto* cause = error.cause(); cause != nullptr; cause = cause->cause()) text += "\n" + cause->message();
    return text;
}

// The tiny model with its architecture renamed to one llama.cpp does not know.
std::filesystem::path model_of_unknown_architecture(const std::filesystem::path& dir)
{
    // value() throws if the test model cannot be read.
    std::string bytes = cv_common::read_file(TestModels::path(cv_testing::TestModelType::f16)).value();
    const std::string key = "general.architecture";
    // The key, its string type (4 bytes) and the value's length (8 bytes), then "qwen2".
    const auto value = bytes.find(key) + key.size() + 4 + 8;
    // The new name has the same five bytes as the old, so no other offset in the file moves.
    bytes.replace(value, 5, "qwen9");
    const auto path = dir / "unknown.gguf";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST_F(LlamaCppRuntimeTest, LoadFailuresSayWhyTheModelCouldNotBeLoaded)
{
    const cv_testing::TemporaryDir dir;
    const auto page = dir.path() / "page.gguf";
    // A file that starts with HTML, whose first four bytes fail the GGUF magic check.
    std::ofstream(page, std::ios::binary) << "<!DOCTYPE html>\n\x1b[2J";
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/model.gguf", "failed to open GGUF file '/nonexistent/model.gguf' (No such file or directory)"},
        {page.string(), "invalid magic characters: '<!DO', expected 'GGUF'"},
        {model_of_unknown_architecture(dir.path()).string(), "unknown model architecture: 'qwen9'"},
    };
    for (const auto& c : cases) {
        const auto runtime = LlamaCppRuntime::load("m", c.path, {}, blocking_.get_executor());
        ASSERT_FALSE(runtime) << c.path;
        // Every case shares this top-level message; the specific reason appears only in the cause
        // chain.
        EXPECT_EQ(runtime.error().message(), "failed to load GGUF model: " + c.path);
        EXPECT_THAT(chain(runtime.error()), HasSubstr(c.reason));
    }

    // "/tmp/a" is six characters, so the NUL sits at position 6, before any file is opened.
    const auto nul = LlamaCppRuntime::load("m", std::string("/tmp/a\0b", 8), {}, blocking_.get_executor());
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "nul byte found in provided data at position: 6");
}

}  // namespace
}  // namespace cv_llama::llama_cpp

#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"

#include "cv_tools/test_model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using boost::asio::awaitable;

// Generated models, made once per test process in a folder of their own.
class TestModels {
public:
    static const std::filesystem::path& path(cv_tools::TestModelType type)
    {
        static TestModels models;
        return type == cv_tools::TestModelType::f16 ? models.f16_ : models.q8_0_;
    }

private:
    TestModels()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-llama-models-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        f16_ = make(cv_tools::TestModelType::f16, "tiny.gguf");
        q8_0_ = make(cv_tools::TestModelType::q8_0, "tiny-q8_0.gguf");
    }
    ~TestModels() { std::filesystem::remove_all(folder_); }

    std::filesystem::path make(cv_tools::TestModelType type, const char* name) const
    {
        cv_tools::TestModelOptions options;
        options.type = type;
        options.output = folder_ / name;
        const auto status = cv_tools::write_test_model(options);
        if (!status) throw std::runtime_error(status.error().message());
        return options.output;
    }

    std::filesystem::path folder_, f16_, q8_0_;
};

class LlamaCppRuntimeTest : public ::testing::Test {
protected:
    void TearDown() override { pool_.join(); }

    std::shared_ptr<LlamaCppRuntime> load(cv_tools::TestModelType type = cv_tools::TestModelType::f16)
    {
        auto runtime = LlamaCppRuntime::load("tiny", TestModels::path(type).string(), pool_.get_executor());
        if (!runtime) ADD_FAILURE() << runtime.error().message();
        return runtime ? *runtime : nullptr;
    }

    template <class T>
    T run(awaitable<T> task)
    {
        boost::asio::io_context io;
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.run();
        return result.get();
    }

    cv_common::Result<std::string> complete(LlamaCppRuntime& runtime, ChatCompletionRequest request)
    {
        return run(runtime.complete(std::move(request)));
    }

    std::vector<StreamItem> stream(LlamaCppRuntime& runtime, ChatCompletionRequest request)
    {
        return run([](LlamaCppRuntime& runtime, ChatCompletionRequest request) -> awaitable<std::vector<StreamItem>> {
            std::vector<StreamItem> items;
            auto stream = co_await runtime.stream(std::move(request));
            while (auto item = co_await stream->next()) items.push_back(std::move(*item));
            co_return items;
        }(runtime, std::move(request)));
    }

    static ChatCompletionRequest chat(std::string content, std::optional<std::uint32_t> max_tokens = 24,
                                      float temperature = 0.0f)
    {
        return ChatCompletionRequest{"tiny", {{"system", "Be brief."}, {"user", std::move(content)}}, temperature,
                                     max_tokens, std::nullopt};
    }

    boost::asio::thread_pool pool_{2};
};

TEST_F(LlamaCppRuntimeTest, DescribesTheModelAndTheBackendThatHoldsIt)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const RuntimeInfo info = runtime->info();
    EXPECT_EQ(info.runtime, "llama.cpp");
    EXPECT_EQ(info.model_id, "tiny");
    EXPECT_EQ(info.model_path, TestModels::path(cv_tools::TestModelType::f16).string());
    EXPECT_EQ(info.backend, "cpu");  // this machine has no GPU
    EXPECT_TRUE(info.ready);
}

TEST_F(LlamaCppRuntimeTest, GreedyAnswersRepeatAndStreamInTheSamePieces)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const auto first = complete(*runtime, chat("Hi"));
    const auto second = complete(*runtime, chat("Hi"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(second.value(), *first);

    std::string streamed;
    for (const StreamItem& item : stream(*runtime, chat("Hi"))) streamed += item.value();
    EXPECT_EQ(streamed, *first);

    // A positive temperature samples through the whole chain and still answers.
    EXPECT_TRUE(complete(*runtime, chat("Hi", 8, 0.8f)));
}

TEST_F(LlamaCppRuntimeTest, OneTokenBudgetDrawsOneToken)
{
    auto runtime = load();
    ASSERT_TRUE(runtime);
    const auto longer = complete(*runtime, chat("Hi", 24));
    const auto one = complete(*runtime, chat("Hi", 1));
    const auto zero = complete(*runtime, chat("Hi", 0));  // raised to 1
    ASSERT_TRUE(longer && one && zero);
    EXPECT_FALSE(one->empty());
    EXPECT_LT(one->size(), longer->size());
    EXPECT_TRUE(longer->starts_with(*one));
    EXPECT_EQ(*zero, *one);
}

TEST_F(LlamaCppRuntimeTest, AQuantizedModelAnswers)
{
    auto runtime = load(cv_tools::TestModelType::q8_0);
    ASSERT_TRUE(runtime);
    const auto answer = complete(*runtime, chat("Hi"));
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
        {chat("Hi", 2147483648u), "out of range integral type conversion attempted"},
        {chat("Hi", 4294967295u), "out of range integral type conversion attempted"},
        // Prompt + budget + 1 would pass the 32-bit limit.
        {chat("Hi", 2147483647u), "failed to create llama.cpp context"},
        {chat("Hi", 2147483630u), "failed to create llama.cpp context"},
    };
    for (const Case& c : cases) {
        const auto answer = complete(*runtime, c.request);
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().message(), c.message);
        const auto items = stream(*runtime, c.request);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].error().message(), c.message);
    }
    EXPECT_TRUE(complete(*runtime, chat("Hi")));
}

TEST_F(LlamaCppRuntimeTest, LoadFailsForAMissingOrUnnamableFile)
{
    const std::string missing = "/nonexistent/model.gguf";
    const auto runtime = LlamaCppRuntime::load("m", missing, pool_.get_executor());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), "failed to load GGUF model: " + missing);

    const auto nul = LlamaCppRuntime::load("m", std::string("/tmp/a\0b", 8), pool_.get_executor());
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "nul byte found in provided data at position: 6");
}

}  // namespace
}  // namespace cv_llama::llama_cpp

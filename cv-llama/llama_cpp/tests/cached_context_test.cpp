#include "cached_context.hpp"
#include "generation.hpp"

#include "test_models.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using test_support::TestModels;

std::shared_ptr<llama_model> load_model()
{
    static std::shared_ptr<llama_model> model(
        llama_model_load_from_file(TestModels::path(cv_testing::TestModelType::f16).c_str(),
                                   llama_model_default_params()),
        llama_model_free);
    return model;
}

std::vector<llama_token> tokens_of(const std::string& text) { return tokenize(*load_model(), text).value(); }

std::vector<float> last_logits(const CachedContext& context)
{
    const float* logits = llama_get_logits_ith(context.get(), -1);
    const auto n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(load_model().get()));
    return {logits, logits + n_vocab};
}

std::size_t top_token(const std::vector<float>& logits)
{
    return static_cast<std::size_t>(std::ranges::max_element(logits) - logits.begin());
}

// Largest difference between two logit vectors, relative to the largest logit.
float relative_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    float difference = 0, scale = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = std::max(difference, std::abs(a[i] - b[i]));
        scale = std::max(scale, std::abs(a[i]));
    }
    return difference / scale;
}

CachedContext::Options small_options(bool reuse)
{
    CachedContext::Options options;
    options.threads = 2;
    options.ceiling = 1024;
    options.reuse = reuse;
    options.first_size = 256;
    options.batch_size = 16;  // so that prompts span several batches
    return options;
}

// Logits and the top token of `prompt` as a context that has never seen it
// computes them.
std::vector<float> fresh_logits(std::span<const llama_token> prompt)
{
    CachedContext fresh(load_model(), small_options(false));
    EXPECT_EQ(fresh.evaluate_prompt(prompt, 512).value(), 0);
    return last_logits(fresh);
}

// The same next-token distribution as a fresh evaluation, however much came
// from the cache. F16 keys and values and different batch boundaries round
// differently, so the logits agree to within 1% of the largest one (measured:
// far below that) and the top token is the same.
TEST(CachedContext, ReusedPrefixesGiveTheLogitsOfAFreshEvaluation)
{
    const auto history = tokens_of(
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nTell me about the sea and "
        "the ships that sail on it, at length.<|im_end|>\n<|im_start|>assistant\n");
    const auto next_turn = tokens_of(
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nTell me about the sea "
        "and the ships that sail on it, at length.<|im_end|>\n<|im_start|>assistant\nThe sea "
        "is wide.<|im_end|>\n<|im_start|>user\nAnd the ships?<|im_end|>\n<|im_start|>assistant\n");
    const std::vector<llama_token> other = tokens_of("Something else entirely, from its very first word.");
    ASSERT_NE(other.front(), history.front());
    const std::vector<llama_token> history_prefix(history.begin(), history.begin() + 20);
    const llama_token invalid = llama_vocab_n_tokens(llama_model_get_vocab(load_model().get())) + 5;

    struct Case {
        std::string name;
        // Brings the cache into the state the case is about.
        std::function<void(CachedContext&)> before;
        std::vector<llama_token> prompt;
        std::size_t cached;  // prompt tokens expected from the cache
    };
    const Case cases[] = {
        {"after the warm-up", [&](CachedContext& c) { ASSERT_TRUE(c.warm_up()); }, history, 0},
        {"diverging at the first token", [&](CachedContext& c) { (void)c.evaluate_prompt(other, 512); }, history, 0},
        {"strict prefix of the cache", [&](CachedContext& c) { (void)c.evaluate_prompt(history, 512); }, history_prefix,
         history_prefix.size() - 1},
        {"equal to the cache", [&](CachedContext& c) { (void)c.evaluate_prompt(history, 512); }, history,
         history.size() - 1},
        {"extending the cache", [&](CachedContext& c) { (void)c.evaluate_prompt(history, 512); }, next_turn,
         history.size()},
        {"after a generation cancelled midway",
         [&](CachedContext& c) {
             (void)c.evaluate_prompt(history, 512);
             for (llama_token t : other) ASSERT_TRUE(c.evaluate(t));
         },
         next_turn, history.size()},
        {"after a failed evaluation",
         [&](CachedContext& c) {
             (void)c.evaluate_prompt(history, 512);
             ASSERT_FALSE(c.evaluate(invalid));
         },
         next_turn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedContext context(load_model(), small_options(true));
        c.before(context);
        const auto cached = context.evaluate_prompt(c.prompt, 512);
        ASSERT_TRUE(cached) << cached.error().message();
        EXPECT_EQ(static_cast<std::size_t>(*cached), c.cached);
        EXPECT_TRUE(std::ranges::equal(context.tokens(), c.prompt));
        const auto reused = last_logits(context);
        const auto fresh = fresh_logits(c.prompt);
        EXPECT_EQ(top_token(reused), top_token(fresh));
        EXPECT_LT(relative_difference(reused, fresh), 0.01f);
    }
}

TEST(CachedContext, GrowsInStepsUpToTheCeilingAndForgetsOnlyThen)
{
    CachedContext context(load_model(), small_options(true));
    std::vector<llama_token> prompt = tokens_of(std::string(200, 'a') + " and more words to make it longer");
    ASSERT_TRUE(context.evaluate_prompt(prompt, 200));
    EXPECT_EQ(llama_n_ctx(context.get()), 256u);
    // Fits: the cache is kept.
    EXPECT_EQ(context.evaluate_prompt(prompt, 256).value(), static_cast<std::int32_t>(prompt.size()) - 1);
    // Needs more: a context twice and then four times as large, empty again.
    EXPECT_EQ(context.evaluate_prompt(prompt, 300).value(), 0);
    EXPECT_EQ(llama_n_ctx(context.get()), 512u);
    EXPECT_EQ(context.evaluate_prompt(prompt, 5000).value(), 0);
    EXPECT_EQ(llama_n_ctx(context.get()), 1024u);  // the ceiling

    context.release();
    EXPECT_EQ(context.get(), nullptr);
    EXPECT_EQ(context.evaluate_prompt(prompt, 100).value(), 0);
    EXPECT_EQ(llama_n_ctx(context.get()), 256u);
}

// A batch larger than the ceiling must not make the context look too small
// for it, or nothing is ever reused.
TEST(CachedContext, ACeilingBelowTheBatchSizeStillReuses)
{
    CachedContext::Options options = small_options(true);
    options.ceiling = 128;
    options.batch_size = 512;
    CachedContext context(load_model(), options);
    const auto prompt = tokens_of("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_TRUE(context.evaluate_prompt(prompt, 128));
    const llama_context* first = context.get();
    EXPECT_EQ(context.evaluate_prompt(prompt, 128).value(), static_cast<std::int32_t>(prompt.size()) - 1);
    EXPECT_EQ(context.get(), first);
}

TEST(CachedContext, WithReuseOffEveryPromptIsEvaluatedWhole)
{
    CachedContext context(load_model(), small_options(false));
    const auto prompt = tokens_of("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_TRUE(context.evaluate_prompt(prompt, 64));
    EXPECT_EQ(context.evaluate_prompt(prompt, 64).value(), 0);
}

}  // namespace
}  // namespace cv_llama::llama_cpp

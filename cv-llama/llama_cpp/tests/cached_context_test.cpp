/*
 * Tests CachedContext against real llama.cpp on the small F16 test model. Prompts evaluated after
 * various cache states must give the next-token logits of a fresh context, and each state must let
 * the context keep the expected number of prompt tokens. Helpers tokenize text and drive a context
 * the way a scheduler would: grow on first use, reuse a cached prefix, then decode the rest in
 * batches. The helpers also compare logit vectors. Other tests follow the context's size as it
 * grows in steps to its ceiling, how parking moves a sequence's cells out of the cache and back,
 * and that reuse can be switched off.
 */
#include "batch/cached_context.hpp"
#include "batch/token_batch.hpp"
#include "chat/tokenizer.hpp"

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

std::vector<llama_token> tokens_of(const std::string& text)
{
    const llama_model& model = *TestModels::loaded_f16();
    // Static: built from the vocabulary seen on the first call and kept for every later call.
    static const SpecialTokens specials(*llama_model_get_vocab(&model));
    return tokenize(model, specials, Prompt{{{text, true}}}).value();
}

std::vector<float> last_logits(const CachedContext& context)
{
    // Index -1 reads the last output of the most recent decode; evaluate_prompt and evaluate
    // request output only for their final token, so this is the next-token distribution.
    const float* logits = llama_get_logits_ith(context.get(), -1);
    const auto n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(TestModels::loaded_f16().get()));
    return {logits, logits + n_vocab};
}

std::size_t top_token(const std::vector<float>& logits)
{
    // max_element returns the first of equal maxima, so ties resolve to the lowest token id.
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
    // For example, a = {2, -4} and b = {2.1, -4} give a difference of 0.1 over a scale of 4, which
    // is 0.025.
    return difference / scale;
}

CachedContext::Options small_options(bool reuse)
{
    CachedContext::Options options;
    options.threads = 2;
    options.ceiling = 1024;
    options.reuse = reuse;
    options.first_size = 256;
    // The first_size of 256 is the size a context first grows to; the growth test then sees 512
    // and stops at the 1024 ceiling. Three sequences allow the ids 0, 1 and 2 used below.
    options.batch_size = 16;  // so that prompts span several batches
    options.sequences = 3;
    return options;
}

// What the scheduler does for a prompt alone: keeps what `sequence` holds of
// it and evaluates the rest, a batch at a time. Returns how much it kept.
cv_common::Result<std::int32_t> evaluate_prompt(CachedContext& context, std::span<const llama_token> prompt,
                                                llama_seq_id sequence = 0)
{
    // Grows only an empty context, asking for the prompt's length; a first size of 256 covers any
    // prompt up to that.
    if (context.size() == 0) {
        if (auto grown = context.grow(static_cast<std::int32_t>(prompt.size())); !grown)
            return std::unexpected(grown.error());
    }
    // An identical cached prompt yields size minus one, so its last token is decoded again and its
    // logits exist.
    const std::int32_t kept = context.reuse(sequence, prompt);
    TokenBatch batch(context.batch_size());
    for (auto at = static_cast<std::size_t>(kept); at < prompt.size();) {
        batch.clear();
        for (; at < prompt.size() && batch.size() < batch.capacity(); ++at)
            batch.add(prompt[at], static_cast<llama_pos>(at), sequence, at + 1 == prompt.size());
        if (auto decoded = context.decode(batch); !decoded) return std::unexpected(decoded.error());
    }
    return kept;
}

cv_common::Status evaluate(CachedContext& context, llama_token token, llama_seq_id sequence = 0)
{
    TokenBatch batch(1);
    // Appends after whatever the sequence already holds.
    batch.add(token, static_cast<llama_pos>(context.tokens(sequence).size()), sequence, true);
    return context.decode(batch);
}

// Logits and the top token of `prompt` as a context that has never seen it
// computes them.
std::vector<float> fresh_logits(std::span<const llama_token> prompt)
{
    CachedContext fresh(TestModels::loaded_f16(), small_options(false));
    // With reuse off, nothing may come from the cache, which makes this the reference.
    EXPECT_EQ(evaluate_prompt(fresh, prompt).value(), 0);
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
    // A different first token is what makes the diverging case expect nothing cached.
    ASSERT_NE(other.front(), history.front());
    const std::vector<llama_token> history_prefix(history.begin(), history.begin() + 20);
    // An id past the vocabulary, so decoding it fails.
    const llama_token invalid = llama_vocab_n_tokens(llama_model_get_vocab(TestModels::loaded_f16().get())) + 5;

    struct Case {
        std::string name;
        // Brings the cache into the state the case is about.
        std::function<void(CachedContext&)> before;
        std::vector<llama_token> prompt;
        std::size_t cached;  // prompt tokens expected from the cache
    };
    // A failed decode leaves nothing reusable, while a cancelled generation still leaves history
    // usable as a prefix of next_turn.
    const Case cases[] = {
        {"after the warm-up", [&](CachedContext& c) { ASSERT_TRUE(c.warm_up()); }, history, 0},
        {"diverging at the first token", [&](CachedContext& c) { (void)evaluate_prompt(c, other); }, history, 0},
        {"strict prefix of the cache", [&](CachedContext& c) { (void)evaluate_prompt(c, history); }, history_prefix,
         history_prefix.size() - 1},
        {"equal to the cache", [&](CachedContext& c) { (void)evaluate_prompt(c, history); }, history,
         history.size() - 1},
        {"extending the cache", [&](CachedContext& c) { (void)evaluate_prompt(c, history); }, next_turn,
         history.size()},
        {"after a generation cancelled midway",
         [&](CachedContext& c) {
             (void)evaluate_prompt(c, history);
             // These tokens follow history in sequence 0, where next_turn has different ones.
             for (llama_token t : other) ASSERT_TRUE(evaluate(c, t));
         },
         next_turn, history.size()},
        {"after a failed evaluation",
         [&](CachedContext& c) {
             (void)evaluate_prompt(c, history);
             ASSERT_FALSE(evaluate(c, invalid));
         },
         next_turn, 0},
        {"beside other sequences",
         [&](CachedContext& c) {
             (void)evaluate_prompt(c, other, 1);
             (void)evaluate_prompt(c, history);
             (void)evaluate_prompt(c, history_prefix, 2);
         },
         next_turn, history.size()},
        {"parked while another sequence ran",
         [&](CachedContext& c) {
             (void)evaluate_prompt(c, history);
             // Parking moves sequence 0 out of the cache while sequence 1 runs, and reuse must
             // bring it back.
             c.park(0);
             ASSERT_TRUE(c.parked(0));
             (void)evaluate_prompt(c, other, 1);
         },
         next_turn, history.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case keeps the cases from sharing cache state.
        CachedContext context(TestModels::loaded_f16(), small_options(true));
        c.before(context);
        const auto cached = evaluate_prompt(context, c.prompt);
        ASSERT_TRUE(cached) << cached.error().message();
        EXPECT_EQ(static_cast<std::size_t>(*cached), c.cached);
        // After evaluation, the sequence's recorded tokens are exactly the prompt, whatever came
        // from the cache.
        EXPECT_TRUE(std::ranges::equal(context.tokens(0), c.prompt));
        const auto reused = last_logits(context);
        const auto fresh = fresh_logits(c.prompt);
        EXPECT_EQ(top_token(reused), top_token(fresh));
        EXPECT_LT(relative_difference(reused, fresh), 0.01f);
    }
}

TEST(CachedContext, GrowsInStepsUpToTheCeilingKeepingOnlyParkedSequences)
{
    CachedContext context(TestModels::loaded_f16(), small_options(true));
    const std::vector<llama_token> prompt = tokens_of(std::string(200, 'a') + " and more words to make it longer");
    const std::vector<llama_token> parked = tokens_of("A conversation that waits while the context grows.");
    // Sequence 2 is evaluated and parked before the growth, so it survives it.
    ASSERT_TRUE(evaluate_prompt(context, parked, 2));
    context.park(2);
    ASSERT_TRUE(evaluate_prompt(context, prompt));
    ASSERT_TRUE(evaluate_prompt(context, std::span(prompt).first(20), 1));
    EXPECT_EQ(context.size(), 256);
    // Parked cells have left the cache, so only sequence 0's prompt and sequence 1's 20 tokens
    // occupy cells.
    EXPECT_EQ(context.free_cells(), 256 - static_cast<std::int32_t>(prompt.size()) - 20);

    // 300 is above 256, so the context doubles to 512 and drops the unparked sequences 0 and 1.
    ASSERT_TRUE(context.grow(300));
    EXPECT_EQ(context.size(), 512);
    EXPECT_TRUE(context.tokens(0).empty() && context.tokens(1).empty());
    EXPECT_EQ(context.free_cells(), 512);
    // The parked sequence comes back into the larger context.
    EXPECT_EQ(evaluate_prompt(context, parked, 2).value(), static_cast<std::int32_t>(parked.size()) - 1);
    const auto reused = last_logits(context);
    const auto fresh = fresh_logits(parked);
    EXPECT_EQ(top_token(reused), top_token(fresh));
    EXPECT_LT(relative_difference(reused, fresh), 0.01f);

    // The request is cut to the 1024 ceiling. Sequence 2 was not parked again, so it is lost.
    ASSERT_TRUE(context.grow(5000));
    EXPECT_TRUE(context.tokens(2).empty());
    EXPECT_EQ(context.size(), 1024);  // the ceiling
    EXPECT_FALSE(context.can_grow());

    // After release the size is 0, so the next evaluate_prompt grows it back to 256 and keeps
    // nothing.
    context.release();
    EXPECT_EQ(context.size(), 0);
    EXPECT_EQ(evaluate_prompt(context, prompt).value(), 0);
    EXPECT_EQ(context.size(), 256);
    context.drop(0);
    EXPECT_EQ(context.free_cells(), 256);
}

TEST(CachedContext, ParkedCellsLeaveTheCacheWhileTheCopiesFitInItsSize)
{
    std::string text;
    for (int i = 0; i < 40; ++i) text += "The tide comes in and goes out again. ";
    const std::vector<llama_token> words = tokens_of(text);
    ASSERT_GT(words.size(), 150u);
    const std::span<const llama_token> long_prompt = std::span(words).first(150);
    CachedContext context(TestModels::loaded_f16(), small_options(true));
    ASSERT_TRUE(evaluate_prompt(context, long_prompt));
    EXPECT_EQ(context.size(), 256);

    context.park(0);
    EXPECT_TRUE(context.parked(0));
    EXPECT_EQ(context.free_cells(), 256);
    // A maximum position of -1 means sequence 0 holds no cells in llama.cpp's memory, though its
    // tokens are still recorded.
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context.get()), 0), -1);
    EXPECT_TRUE(std::ranges::equal(context.tokens(0), long_prompt));

    // A second copy of 150 cells would outgrow the cache's 256: it stays.
    ASSERT_TRUE(evaluate_prompt(context, long_prompt, 1));
    context.park(1);
    // Parking 150 more cells on top of sequence 0's parked 150 would exceed 256, so sequence 1
    // stays in the cache.
    EXPECT_FALSE(context.parked(1));
    EXPECT_EQ(context.free_cells(), 256 - 150);

    // Coming back needs room in the cache: without it the sequence starts over.
    EXPECT_EQ(context.reuse(0, long_prompt), 0);
    EXPECT_FALSE(context.parked(0));
    EXPECT_TRUE(context.tokens(0).empty());

    // With sequence 0's copy gone, sequence 1's copy now fits.
    context.park(1);
    EXPECT_TRUE(context.parked(1));
    // Dropping a parked sequence discards its copy and leaves every cell free.
    context.drop(1);
    EXPECT_FALSE(context.parked(1));
    EXPECT_EQ(context.free_cells(), 256);
}

// A batch larger than the ceiling must not make the context look too small
// for it, or nothing is ever reused.
TEST(CachedContext, ACeilingBelowTheBatchSizeStillReuses)
{
    CachedContext::Options options = small_options(true);
    options.ceiling = 128;
    options.batch_size = 512;
    CachedContext context(TestModels::loaded_f16(), options);
    const auto prompt = tokens_of("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_TRUE(evaluate_prompt(context, prompt));
    // Comparing the raw pointer shows the second evaluation reused this context rather than
    // rebuilding it.
    const llama_context* first = context.get();
    EXPECT_EQ(evaluate_prompt(context, prompt).value(), static_cast<std::int32_t>(prompt.size()) - 1);
    EXPECT_EQ(context.get(), first);
}

TEST(CachedContext, WithReuseOffEveryPromptIsEvaluatedWhole)
{
    CachedContext context(TestModels::loaded_f16(), small_options(false));
    const auto prompt = tokens_of("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_TRUE(evaluate_prompt(context, prompt));
    // With reuse off, the identical second prompt still keeps zero tokens.
    EXPECT_EQ(evaluate_prompt(context, prompt).value(), 0);
}

}  // namespace
}  // namespace cv_llama::llama_cpp

// Embeddings through real llama.cpp on the generated model, which names no
// pooling: the mean taken here, in batches that end inside inputs, against
// llama.cpp's own mean pooling of each input whole.
#include "batch/cached_context.hpp"
#include "embed/embedding_context.hpp"
#include "test_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace cv_llama::llama_cpp {
namespace {

using test_support::TestModels;

std::vector<llama_token> tokens_of(const llama_model& model, const std::string& text)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    std::vector<llama_token> tokens(text.size() + 2);
    const auto written = llama_tokenize(vocab, text.c_str(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                        static_cast<std::int32_t>(tokens.size()), true, false);
    tokens.resize(static_cast<std::size_t>(std::max(written, 0)));
    return tokens;
}

// llama.cpp's mean pooling of the whole input in one batch, at unit length.
std::vector<float> whole_mean(llama_model& model, const std::vector<llama_token>& tokens)
{
    llama_context_params params = llama_context_default_params();
    params.n_ctx = params.n_batch = params.n_ubatch = 1024;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_threads = params.n_threads_batch = 2;
    ContextPtr context(llama_init_from_model(&model, params));
    std::vector<llama_token> copy = tokens;
    EXPECT_EQ(llama_decode(context.get(), llama_batch_get_one(copy.data(), static_cast<std::int32_t>(copy.size()))), 0);
    const float* pooled = llama_get_embeddings_seq(context.get(), 0);
    std::vector<float> vector(pooled, pooled + llama_model_n_embd_out(&model));
    const double norm = std::sqrt(std::inner_product(vector.begin(), vector.end(), vector.begin(), 0.0));
    for (float& value : vector) value = static_cast<float>(value / norm);
    return vector;
}

cv_common::Result<Embeddings> run(EmbeddingContext& embeddings, std::vector<EmbeddingInput> inputs,
                                  std::stop_token stop = {})
{
    cv_common::Result<Embeddings> result = cv_common::fail("not finished");
    embeddings.start(std::move(inputs), std::move(stop), [&](cv_common::Result<Embeddings> done) { result = done; });
    while (embeddings.step()) {
    }
    return result;
}

class EmbeddingContextTest : public ::testing::Test {
protected:
    std::shared_ptr<llama_model> model_ = TestModels::loaded_f16();
    std::shared_ptr<CachedContext> source_ = std::make_shared<CachedContext>(model_, CachedContext::Options{});
    EmbeddingContext embeddings_{source_, 2, 1024};
};

}  // namespace

TEST_F(EmbeddingContextTest, TheMeanTakenInBatchesIsLlamaCppsMeanOfEachWholeInput)
{
    std::string long_text;
    for (int i = 0; i < 150; ++i) long_text += " the sun and the rain";
    const std::vector<std::string> texts = {"a cat on a mat", long_text, "rain", long_text.substr(0, 200)};
    const auto embedded = run(embeddings_, {texts[0], texts[1], texts[2], texts[3]});
    ASSERT_TRUE(embedded) << embedded.error().message();
    ASSERT_EQ(embedded->vectors.size(), texts.size());
    std::uint32_t tokens = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto input_tokens = tokens_of(*model_, texts[i]);
        tokens += static_cast<std::uint32_t>(input_tokens.size());
        const auto expected = whole_mean(*model_, input_tokens);
        ASSERT_EQ(embedded->vectors[i].size(), expected.size());
        // Later batches read the earlier tokens' keys and values from the
        // cache, in F16: the sums differ in their last bits.
        for (std::size_t d = 0; d < expected.size(); ++d) EXPECT_NEAR(embedded->vectors[i][d], expected[d], 1e-3) << i;
    }
    EXPECT_GT(tokens, 600u);  // the long input spans many batches
    EXPECT_EQ(embedded->prompt_tokens, tokens);
}

TEST_F(EmbeddingContextTest, RequestsTakeTurnsAndAStoppedOneEndsAtItsTurn)
{
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += " hello world";
    std::stop_source stop;
    cv_common::Result<Embeddings> first = cv_common::fail("not finished");
    cv_common::Result<Embeddings> second = cv_common::fail("not finished");
    embeddings_.start({long_text, long_text, long_text}, stop.get_token(), [&](auto done) { first = done; });
    embeddings_.start({std::string("rain")}, {}, [&](auto done) { second = done; });
    // The first request's first input takes several batches; the second's
    // one input comes as soon as that input is read.
    std::size_t steps = 0;
    while (!second && second.error().message() == "not finished" && embeddings_.step()) ++steps;
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_GT(steps, 2u);
    EXPECT_EQ(first.error().message(), "not finished");

    stop.request_stop();
    EXPECT_FALSE(embeddings_.step());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "generation cancelled");
    // The context is as good as new.
    const auto again = run(embeddings_, {std::string("rain")});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vectors, second->vectors);
}
}  // namespace cv_llama::llama_cpp

/*
 * Tests the batch scheduler on the test model, stepping it directly on the test's thread. Each
 * test starts generations through `start`, steps until they end, and checks their pieces and
 * results together with the context's per-sequence tokens, parking and free cells. The fixture's
 * context has four sequences, a 1024-token ceiling and 64-token batches. Temperature 0 makes the
 * same question give the same pieces, which the parking test depends on.
 */
#include "batch/batch_scheduler.hpp"
#include "chat/chat_format.hpp"

#include "test_models.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using test_support::TestModels;

// One generation as the test follows it: its pieces and how it ended.
struct Followed {
    // Requesting a stop here cancels this generation.
    std::stop_source stop;
    std::vector<std::string> pieces;
    // Empty until the generation's finish has run; then it holds the answer or the error.
    std::optional<cv_common::Result<Answer>> end;
};

class BatchSchedulerTest : public ::testing::Test {
protected:
    // Every test starts with the default options; a test may call `use` again to rebuild the
    // context and scheduler.
    BatchSchedulerTest() { use(options()); }

    static CachedContext::Options options()
    {
        CachedContext::Options options;
        options.threads = 2;
        options.ceiling = 1024;
        options.first_size = 1024;
        options.batch_size = 64;
        options.sequences = 4;
        return options;
    }

    void use(const CachedContext::Options& options)
    {
        context_ = std::make_shared<CachedContext>(TestModels::loaded_f16(), options);
        scheduler_.emplace(context_, nullptr);
        format_ = ChatFormat::create(context_->model(), cv_config::ChatTemplateChoice::chatml,
                                     cv_config::ReasoningChoice::drop)
                      .value();
    }

    Followed& start(const std::string& question, std::uint32_t max_tokens = 24)
    {
        // Each `Followed` lives behind its own pointer, so the references captured by the emitter
        // and finish stay valid as the vector grows.
        auto& followed = *followed_.emplace_back(std::make_unique<Followed>());
        ChatCompletionRequest request;
        request.messages = {{"user", question}};
        request.max_tokens = max_tokens;
        request.temperature = 0.0f;
        Emitter emit = [&followed](const AnswerPiece& piece) -> cv_common::Status {
            followed.pieces.push_back(piece.content);
            return {};
        };
        PreparedChat chat = format_->prepare(request).value();
        scheduler_->start(std::make_unique<SequenceGeneration>(
            std::move(request), format_, std::move(chat), std::move(emit), followed.stop.get_token(),
            [&followed](cv_common::Result<Answer> answer) { followed.end = std::move(answer); }, nullptr));
        return followed;
    }

    std::shared_ptr<CachedContext> context_;
    std::shared_ptr<const ChatFormat> format_;
    std::optional<BatchScheduler> scheduler_;
    std::vector<std::unique_ptr<Followed>> followed_;
};

TEST_F(BatchSchedulerTest, ArrivalsJoinRunningGenerationsAndEachStepCarriesThemAll)
{
    Followed& first = start("Tell me a long story about the sea.", 40);
    while (first.pieces.size() < 3) ASSERT_TRUE(scheduler_->step());
    Followed& second = start("And one about the mountains.", 40);
    Followed& third = start("And one about the sky.", 40);
    // Both prompts fit one batch, beside the running generation's token.
    ASSERT_TRUE(scheduler_->step());
    // The two new prompts have joined the running generation.
    EXPECT_EQ(scheduler_->busy(), 3u);
    const std::size_t before = first.pieces.size();
    ASSERT_TRUE(scheduler_->step());
    // Each running generation put one token into this step's batch.
    EXPECT_EQ(scheduler_->last_batch_size(), 3u);
    EXPECT_EQ(first.pieces.size(), before + 1);
    while (scheduler_->step()) {
    }
    for (const Followed* followed : {&first, &second, &third}) {
        ASSERT_TRUE(followed->end && *followed->end);
        EXPECT_GT(followed->pieces.size(), 0u);
    }
}

TEST_F(BatchSchedulerTest, ACancelledGenerationLeavesAtOnceAndFreesItsCellsAnEndedOneKeepsThem)
{
    Followed& ended = start("Hello there.", 4);                               // sequence 0, the first free one
    Followed& cancelled = start("Tell me a long story about the sea.", 200);  // sequence 1
    while (!ended.end || cancelled.pieces.size() < 3) ASSERT_TRUE(scheduler_->step());
    ASSERT_TRUE(*ended.end);
    // The ended generation's sequence 0 and the running sequence 1 both hold tokens.
    EXPECT_FALSE(context_->tokens(1).empty());

    cancelled.stop.request_stop();
    // The cancelled generation leaves in this step, and the other had already ended, so nothing
    // runs any more.
    EXPECT_FALSE(scheduler_->step());
    ASSERT_TRUE(cancelled.end);
    EXPECT_EQ(cancelled.end->error().message(), "generation cancelled");
    EXPECT_TRUE(context_->tokens(1).empty());
    EXPECT_FALSE(context_->tokens(0).empty());
    // Only sequence 0's tokens still take up cells: an ended generation keeps its cells, a
    // cancelled one frees them.
    EXPECT_EQ(context_->free_cells(), context_->size() - static_cast<std::int32_t>(context_->tokens(0).size()));
}

TEST_F(BatchSchedulerTest, AnIdleSequenceIsParkedWhileOthersRunAndComesBackForItsNextPrompt)
{
    const std::string question = "Tell me about the sea.";
    Followed& first = start(question, 8);
    while (scheduler_->step()) {
    }
    ASSERT_TRUE(first.end && *first.end);
    const std::size_t held = context_->tokens(0).size();

    Followed& other = start("Something else entirely.", 8);
    ASSERT_TRUE(scheduler_->step());
    // The other prompt runs on sequence 1 while sequence 0 is parked. It keeps its token list, yet
    // only sequence 1's tokens take up cells.
    EXPECT_TRUE(context_->parked(0));
    EXPECT_EQ(context_->tokens(0).size(), held);
    EXPECT_EQ(context_->free_cells(), context_->size() - static_cast<std::int32_t>(context_->tokens(1).size()));
    while (scheduler_->step()) {
    }
    ASSERT_TRUE(other.end && *other.end);

    // Asked again, the question finds its tokens in the parked sequence.
    Followed& again = start(question, 8);
    while (scheduler_->step()) {
    }
    ASSERT_TRUE(again.end && *again.end);
    // All but one of the first prompt's tokens are reused from the parked sequence.
    EXPECT_EQ((*again.end)->usage.cached_tokens, (*first.end)->usage.prompt_tokens - 1);
    // Same question at temperature 0, so the same pieces.
    EXPECT_EQ(again.pieces, first.pieces);
    EXPECT_FALSE(context_->parked(0));
    // The repeated question ran on sequence 0, so it is now sequence 1 that is parked.
    EXPECT_TRUE(context_->parked(1));
}

TEST_F(BatchSchedulerTest, ALongPromptIsEvaluatedInChunksBesideTheRunningGenerations)
{
    std::vector<Followed*> streams;
    for (const char* q : {"Tell me about the sea.", "Tell me about the hills.", "Tell me about the sky."})
        streams.push_back(&start(q, 400));
    // Steps until every stream has drawn a token, so all three are decoding when the long prompt
    // arrives.
    while (std::ranges::any_of(streams, [](const Followed* f) { return f->pieces.empty(); }))
        ASSERT_TRUE(scheduler_->step());

    std::string words;
    for (int i = 0; i < 400; ++i) words += "word ";
    Followed& long_prompt = start(words, 1);
    std::vector<std::size_t> before;
    for (const Followed* f : streams) before.push_back(f->pieces.size());
    int steps = 0;
    while (!long_prompt.end) {
        ASSERT_TRUE(scheduler_->step());
        ++steps;
        // No batch may exceed the fixture's 64-token batch size.
        EXPECT_LE(scheduler_->last_batch_size(), 64u);
    }
    ASSERT_TRUE(*long_prompt.end);
    // 400 words in batches of 64 beside three drawing tokens: several steps,
    // each of which also gave every stream its next token (the filter may
    // hold a piece back for a step or two).
    EXPECT_GE(steps, 6);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_FALSE(streams[i]->end.has_value());
        // With budgets of 400, none of the streams has ended, and each has got at least one piece
        // for every two steps.
        EXPECT_GE(streams[i]->pieces.size(), before[i] + static_cast<std::size_t>(steps) / 2) << "stream " << i;
    }
}

TEST_F(BatchSchedulerTest, WhenCellsRunOutTheContextGrowsThenTheLatestGenerationWaitsItsTurn)
{
    CachedContext::Options small = options();
    // The context starts with 128 cells and may grow to 256.
    small.first_size = 128;
    small.ceiling = 256;
    use(small);
    std::vector<Followed*> generations;
    for (const char* q : {"Tell me about the sea.", "Tell me about the hills.", "Tell me about the sky."})
        generations.push_back(&start(q, 160));
    while (scheduler_->step()) {
        // Cells in use never go beyond the ceiling.
        EXPECT_LE(context_->size() - context_->free_cells(), 256);
    }
    // The context grew all the way to its ceiling.
    EXPECT_EQ(context_->size(), 256);
    for (const Followed* followed : generations) {
        ASSERT_TRUE(followed->end);
        ASSERT_TRUE(*followed->end) << followed->end->error().message();
        // Three answers of 160 tokens, 480 in all, cannot fit in 256 cells at once. Each still
        // reaches its full budget and ends with `length`, so the one that does not fit waits
        // rather than failing.
        EXPECT_EQ((*followed->end)->usage.completion_tokens, 160u);
        EXPECT_EQ((*followed->end)->finish_reason, FinishReason::length);
    }
}

}  // namespace
}  // namespace cv_llama::llama_cpp

#pragma once

#include "batch/cached_context.hpp"
#include "batch/sequence_generation.hpp"
#include "batch/token_batch.hpp"
#include "load/model_loader.hpp"
#include "runner/generation_runner.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace cv_llama::llama_cpp {

// Runs the generations of one context together, continuous batching as
// llama.cpp's own server does it with its slots: each step decodes one batch
// that holds the next token of every generation that draws, then chunks of
// the prompts still being evaluated, up to the batch size. A generation that
// arrives joins at the next step; one that ends or is cancelled leaves at
// once. An ended generation's sequence keeps its tokens for the next prompt
// that begins the same way; a cancelled or failed one's are dropped. When a
// generation is admitted, the free sequences are parked, as llama.cpp's
// server saves its idle slots: a batch then attends over the cells of the
// running generations only.
//
// Cells: when the cache is full, idle sequences' tokens go first, least
// recently used first; then the context grows (every running generation
// evaluates its tokens again in the larger one); at the ceiling, a prompt
// waits for cells, and a drawing generation without a cell takes the cells of
// the generation that arrived last, which evaluates them again later.
//
// Generation thread only, except the two counts.
class BatchScheduler final : public Scheduler {
public:
    // `loader` (null unless layers run on RPC workers) is checked after every
    // batch: a lost worker fails every running generation, and the next
    // arrival loads the model again.
    BatchScheduler(std::shared_ptr<CachedContext> context, std::shared_ptr<ModelLoader> loader);

    // The generation joins at the next step.
    void start(std::unique_ptr<SequenceGeneration> generation);
    bool step() override;
    void fail_all(const cv_common::Error& error) override;

    // Any thread.
    std::size_t busy() const { return busy_.load(std::memory_order_relaxed); }
    std::size_t last_batch_size() const { return last_batch_.load(std::memory_order_relaxed); }

private:
    // What one generation put in the batch being built.
    struct Entry {
        llama_seq_id sequence;
        std::int32_t count;
        std::int32_t logits;  // index of the logits it draws from; -1 while its prompt goes on
    };

    void admit();
    // Parks every free sequence but the one a generation is about to take.
    void park_idle(llama_seq_id chosen);
    void leave_stopped();
    // Builds the step's batch; false once it had to change the cells (dropped,
    // grown or taken some), after which it is built again.
    bool fill_batch();
    // Frees cells by dropping one idle sequence, or else by growing the
    // context; false when neither can be done.
    bool free_cells();
    void take_cells_of_youngest();
    void decode_and_draw();
    // Ends the generation in `sequence` and frees the sequence.
    void end(llama_seq_id sequence, cv_common::Result<Answer> answer);
    std::vector<llama_seq_id> running_by_age() const;
    std::vector<SequenceState> states() const;
    void count_busy();

    std::shared_ptr<CachedContext> context_;
    std::shared_ptr<ModelLoader> loader_;
    std::deque<std::unique_ptr<SequenceGeneration>> arriving_;
    // By sequence id; empty where the sequence is free.
    std::vector<std::unique_ptr<SequenceGeneration>> running_;
    std::vector<std::uint64_t> admitted_;  // admission order, by sequence id
    std::uint64_t admissions_ = 0;
    TokenBatch batch_;
    std::vector<Entry> entries_;
    std::atomic<std::size_t> busy_ = 0;
    std::atomic<std::size_t> last_batch_ = 0;
};

}  // namespace cv_llama::llama_cpp

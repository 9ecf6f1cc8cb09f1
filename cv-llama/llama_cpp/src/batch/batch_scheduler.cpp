/*
 * Drives continuous batching for one CachedContext on the generation thread. Each step admits
 * queued arrivals (restoring the model first when RPC workers were lost) and ends cancelled
 * generations. It then builds a batch of one token per drawing generation followed by prompt
 * chunks, oldest first, rebuilding whenever it had to drop, grow or take cells. After the decode
 * each generation learns how many tokens were evaluated, and those with logits draw. Slots in
 * running_ and admitted_ are indexed by llama_seq_id; a generation that ends leaves its slot,
 * keeping its cells unless it failed.
 */
#include "batch/batch_scheduler.hpp"

#include "cv_common/log.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {
namespace {

// After a lost worker, frees the model that used it and loads it again once
// every worker answers; each arrival tries this until it works.
cv_common::Status restore_model(CachedContext& context, ModelLoader& loader)
{
    // The model is reloaded only when it is already gone (an earlier attempt freed it) or a worker
    // does not answer; freeing it first also releases the context and every cached sequence.
    if (context.has_model() && loader.check_workers()) return {};
    context.replace_model(nullptr);
    // A failed recovery or load leaves the model null, so has_model is false and the next arrival
    // starts again from here.
    if (auto recovered = loader.recover_workers(); !recovered) return recovered;
    auto model = loader.load();
    if (!model) return std::unexpected(model.error());
    context.replace_model(std::move(*model));
    cv_common::log::emit(cv_common::log::Level::info, "cv_llama", "model loaded again after a lost RPC worker");
    return {};
}

}  // namespace

// running_ and admitted_ get one slot per sequence of the context, so a llama_seq_id indexes both
// directly.
BatchScheduler::BatchScheduler(std::shared_ptr<CachedContext> context, std::shared_ptr<ModelLoader> loader)
    : context_(std::move(context)),
      loader_(std::move(loader)),
      running_(static_cast<std::size_t>(context_->sequences())),
      admitted_(running_.size()),
      // Room for every sequence's next token even when the batch size is smaller.
      batch_(std::max(context_->batch_size(), context_->sequences()))
{
}

void BatchScheduler::start(std::unique_ptr<SequenceGeneration> generation)
{
    // Queued in arrival order; admit drains the front first, so earlier arrivals get their
    // sequence and a lower admission stamp first.
    arriving_.push_back(std::move(generation));
}

bool BatchScheduler::step()
{
    admit();
    leave_stopped();
    // Each false means the cells changed (an idle sequence dropped, the context grown, or the
    // youngest generation's cells taken), so the batch is built again from scratch; after fail_all
    // running_ is empty and the next build returns true with an empty batch.
    while (!fill_batch()) {
    }
    if (batch_.size() > 0) decode_and_draw();
    count_busy();
    // True while any generation holds a sequence; arrivals still queued are not counted.
    return busy() > 0;
}

void BatchScheduler::admit()
{
    while (!arriving_.empty()) {
        std::unique_ptr<SequenceGeneration> generation = std::move(arriving_.front());
        arriving_.pop_front();
        if (loader_) {
            // Running generations would find their cells gone with the model.
            if (auto kept = loader_->check_workers(); !kept) fail_all(kept.error());
            if (auto restored = restore_model(*context_, *loader_); !restored) {
                // Only this arrival fails; the next one in the queue tries the restore again.
                generation->end(std::unexpected(restored.error()));
                continue;
            }
        }
        // A generation that cannot be prepared against the current model and ceiling ends at once
        // and takes no sequence.
        if (auto prepared = generation->prepare(context_->model(), context_->ceiling()); !prepared) {
            generation->end(std::unexpected(prepared.error()));
            continue;
        }
        // choose_sequence sees every slot's held tokens, last use and parked flag, with free slots
        // marked, to pick one for this prompt.
        const auto sequence = choose_sequence(states(), generation->prompt());
        if (!sequence) {
            // The runner lets no more generations in than there are sequences.
            generation->end(cv_common::fail("no free sequence for a running generation"));
            continue;
        }
        const auto id = static_cast<llama_seq_id>(*sequence);
        // The other free sequences are parked before reuse; the chosen one is left alone, since
        // reuse keeps its shared prefix and unparks it if needed.
        park_idle(id);
        // begin gets the count of prompt tokens already held, so only the remainder is evaluated.
        generation->begin(id, context_->reuse(id, generation->prompt()));
        running_[*sequence] = std::move(generation);
        // Stamps start at 1 and only grow, so running_by_age puts the earliest admitted first.
        admitted_[*sequence] = ++admissions_;
    }
}

void BatchScheduler::park_idle(llama_seq_id chosen)
{
    for (std::size_t i = 0; i < running_.size(); ++i) {
        const auto id = static_cast<llama_seq_id>(i);
        if (!running_[i] && id != chosen) context_->park(id);
    }
}

void BatchScheduler::leave_stopped()
{
    for (std::size_t i = 0; i < running_.size(); ++i) {
        // A stop request ends the generation as a failure, which also drops its cells.
        if (running_[i] && running_[i]->stop_requested())
            end(static_cast<llama_seq_id>(i), cv_common::fail("generation cancelled"));
    }
}

std::vector<llama_seq_id> BatchScheduler::running_by_age() const
{
    std::vector<llama_seq_id> order;
    for (std::size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]) order.push_back(static_cast<llama_seq_id>(i));
    }
    // Example: sequence 2 stamped 5 and sequence 0 stamped 7 give the order [2, 0]; free slots are
    // left out.
    std::ranges::sort(order, {}, [this](llama_seq_id id) { return admitted_[id]; });
    return order;
}

std::vector<SequenceState> BatchScheduler::states() const
{
    std::vector<SequenceState> states;
    for (std::size_t i = 0; i < running_.size(); ++i)
        states.push_back(context_->state(static_cast<llama_seq_id>(i), running_[i] == nullptr));
    return states;
}

bool BatchScheduler::fill_batch()
{
    batch_.clear();
    entries_.clear();
    const std::vector<llama_seq_id> order = running_by_age();
    // No running generation: the batch stays empty and step skips the decode.
    if (order.empty()) return true;
    // The context is created with room for every pending token; e.g. prompts of 300 and 900 tokens
    // ask grow for 1200 positions.
    if (context_->size() == 0) {
        std::int32_t wanted = 0;
        for (const llama_seq_id id : order) wanted += static_cast<std::int32_t>(running_[id]->pending().size());
        if (auto created = context_->grow(wanted); !created) {
            fail_all(created.error());
            // True with an empty batch: fail_all ended every generation, so there is nothing to
            // build.
            return true;
        }
    }
    std::int32_t free = context_->free_cells();

    // Drawing generations first, one token each, so that no prompt holds them up.
    std::int32_t drawing = 0;
    // A generation draws when exactly one token is pending; more than one means its prompt is
    // still being evaluated.
    for (const llama_seq_id id : order) drawing += running_[id]->pending().size() == 1 ? 1 : 0;
    if (drawing > free) {
        // A running generation gives up its cells only when free_cells can neither drop an idle
        // sequence nor grow the context.
        if (!free_cells()) take_cells_of_youngest();
        return false;
    }
    for (const llama_seq_id id : order) {
        const SequenceGeneration& generation = *running_[id];
        if (generation.pending().size() != 1) continue;
        // A token's position is the count of tokens its sequence already holds.
        const auto position = static_cast<llama_pos>(context_->tokens(id).size());
        const std::int32_t logits = batch_.add(generation.pending()[0], position, id, true);
        entries_.push_back({id, 1, logits});
    }
    free -= drawing;

    // Then the prompts, oldest first, in chunks that fit the batch and the cells.
    for (const llama_seq_id id : order) {
        const SequenceGeneration& generation = *running_[id];
        const auto pending = generation.pending();
        if (pending.size() <= 1) continue;
        // room is bounded both by what is left of the batch capacity and by the cells left after
        // the drawing tokens.
        const std::int32_t room = std::min(batch_.capacity() - batch_.size(), free);
        if (room == 0) {
            // Without a cell to spare, a prompt waits for cells, unless the cache can give more.
            if (free == 0 && free_cells()) return false;
            break;
        }
        // Example: 700 pending with room 512 gives a chunk of 512 and no logits; a later step
        // sends the other 188, the last of which asks for logits.
        const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(room, pending.size()));
        const auto position = static_cast<llama_pos>(context_->tokens(id).size());
        std::int32_t logits = -1;
        for (std::int32_t i = 0; i < chunk; ++i) {
            // Logits are asked only for the prompt's final token, which falls in this chunk only
            // when the chunk holds the rest of the prompt.
            const bool last = static_cast<std::size_t>(i) + 1 == pending.size();
            const std::int32_t at = batch_.add(pending[i], position + i, id, last);
            if (last) logits = at;
        }
        entries_.push_back({id, chunk, logits});
        free -= chunk;
    }
    return true;
}

bool BatchScheduler::free_cells()
{
    // Dropping the least recently used idle sequence comes before growing, which would cost every
    // running generation its cells.
    if (const auto idle = least_recently_used_idle(states())) {
        context_->drop(static_cast<llama_seq_id>(*idle));
        return true;
    }
    if (!context_->can_grow()) return false;
    std::int32_t wanted = 0;
    // Growing loses the running sequences' cells, so each generation is rewound against the tokens
    // it held first, and wanted sums what they must all evaluate again in the new context.
    for (const llama_seq_id id : running_by_age()) {
        running_[id]->rewind(context_->tokens(id));
        wanted += static_cast<std::int32_t>(running_[id]->pending().size());
    }
    if (auto grown = context_->grow(wanted); !grown) fail_all(grown.error());
    // True even when growing failed, since fail_all then emptied running_ and the rebuild finds
    // nothing to do.
    return true;
}

void BatchScheduler::take_cells_of_youngest()
{
    const std::vector<llama_seq_id> order = running_by_age();
    // Youngest first; a generation holding no tokens has nothing to give and is skipped. One
    // generation gives up its cells per call; fill_batch rebuilds and comes back here if still
    // short.
    for (auto id = order.rbegin(); id != order.rend(); ++id) {
        if (context_->tokens(*id).empty()) continue;
        running_[*id]->rewind(context_->tokens(*id));
        context_->drop(*id);
        cv_common::log::emit(cv_common::log::Level::debug, "cv_llama", "sequence gave its cells to older ones",
                             {cv_common::log::display("sequence", *id)});
        return;
    }
    // Every cell is free and still too few: nothing can run.
    fail_all(cv_common::Error("the context has too few positions for the running generations"));
}

void BatchScheduler::decode_and_draw()
{
    // Stored before decoding, so last_batch_size reports this batch even when it fails.
    last_batch_.store(static_cast<std::size_t>(batch_.size()), std::memory_order_relaxed);
    cv_common::Status decoded = context_->decode(batch_);
    // A lost worker leaves llama.cpp computing with filler: nothing it gives
    // from then on is released.
    if (decoded && loader_) decoded = loader_->check_workers();
    // A failure ends every running and queued generation; none draws from this batch.
    if (!decoded) return fail_all(decoded.error());
    for (const Entry& entry : entries_) {
        SequenceGeneration& generation = *running_[entry.sequence];
        // Each entry first advances its generation past the tokens just evaluated; only entries
        // with logits then draw.
        generation.evaluated(static_cast<std::size_t>(entry.count));
        if (entry.logits < 0) continue;
        if (!generation.draw(*context_->get(), entry.logits)) {
            // draw returning false means the generation ended; a successful end keeps the
            // sequence's tokens for a later prompt that starts the same way, a failed one drops
            // them.
            if (generation.failed()) context_->drop(entry.sequence);
            running_[entry.sequence].reset();
        }
    }
}

void BatchScheduler::end(llama_seq_id sequence, cv_common::Result<Answer> answer)
{
    const bool failed = !answer;
    // The generation is ended before its slot is reset, since the reset destroys it.
    running_[sequence]->end(std::move(answer));
    running_[sequence].reset();
    if (failed) context_->drop(sequence);
}

void BatchScheduler::fail_all(const cv_common::Error& error)
{
    for (std::size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]) end(static_cast<llama_seq_id>(i), std::unexpected(error));
    }
    // Queued arrivals get the same error and never take a sequence.
    for (auto& generation : arriving_) generation->end(std::unexpected(error));
    arriving_.clear();
    // Counted at once, so other threads read busy() as zero without waiting for the step to
    // finish.
    count_busy();
}

void BatchScheduler::count_busy()
{
    const auto busy =
        static_cast<std::size_t>(std::ranges::count_if(running_, [](const auto& g) { return g != nullptr; }));
    // Relaxed: other threads only read the count as a figure; it orders no other memory.
    busy_.store(busy, std::memory_order_relaxed);
}

}  // namespace cv_llama::llama_cpp

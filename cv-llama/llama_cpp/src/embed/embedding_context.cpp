/*
 * Runs queued embedding requests one batch per step. start queues an EmbeddingWork. step takes the
 * front request, has prepare remake the context when the model object changed, evaluates one batch
 * with step_pooled or step_own_mean, and lets finish_front hand the vectors or the failure to the
 * request's callback. prepare fixes the mode once per model. Pooled batches hold whole inputs and
 * clear the context's memory after each decode. Own-mean batches hold at most 64 tokens and leave
 * an unfinished input's cells and partial sum for the next step, so a request with a half-read
 * input keeps the front of the queue.
 */
#include "embed/embedding_context.hpp"

#include "batch/cached_context.hpp"
#include "cv_llama/runtime.hpp"
#include "load/llama_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

// Sequences in one batch: llama.cpp keeps per-sequence state for each.
constexpr std::uint32_t sequences_per_batch = 64;
// Tokens in one batch of whole inputs, unless one input alone is longer.
// llama-server's embeddings are bounded by its 512-token physical batch too.
constexpr std::size_t pooled_tokens_per_batch = 512;
// Tokens in one batch when the mean is taken here: llama.cpp's rows of
// logits for them take 64 * 4 bytes * the vocabulary, at most twice
// (computed, then copied out), 78 MB with a 152k vocabulary, however long
// the input.
constexpr std::int32_t own_mean_tokens_per_batch = 64;

// n_batch and n_ubatch are both `batch`, so each decode is one pass. For the mean taken here,
// callers pass positions_ + 64 cells and a 64-token batch: room for an input carried over from
// earlier batches plus one more batch. For llama.cpp's pooling they pass positions_ for both, so
// the longest allowed input fits in one batch.
ContextPtr context_for(llama_model& model, std::int32_t threads, std::int32_t positions, std::int32_t batch,
                       enum llama_pooling_type pooling)
{
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(positions);
    params.n_batch = static_cast<std::uint32_t>(batch);
    params.n_ubatch = static_cast<std::uint32_t>(batch);
    params.n_seq_max = sequences_per_batch;
    params.kv_unified = true;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    params.embeddings = true;
    params.pooling_type = pooling;
    params.no_perf = true;
    return ContextPtr(llama_init_from_model(&model, params));
}

// Scales to unit length, summing the squares in double; (3, 4) has norm 5 and becomes (0.6, 0.8).
// An all-zero vector is returned unchanged instead of being divided by zero.
void normalise(std::span<float> vector)
{
    double squares = 0;
    for (const float value : vector) squares += static_cast<double>(value) * value;
    const double norm = std::sqrt(squares);
    if (norm == 0) return;
    for (float& value : vector) value = static_cast<float>(value / norm);
}

cv_common::Error too_long(std::size_t index, std::size_t tokens, std::int32_t positions)
{
    return cv_common::Error(fmt::format("input {} has {} tokens, more than the {} the model's context holds", index,
                                        tokens, positions))
        .with_code(std::string(context_length_exceeded));
}

// Token-id inputs are checked against [0, vocabulary size) and copied. Text gets start and end
// tokens added. The first llama_tokenize call has no buffer and returns minus the count needed,
// e.g. -7 for seven tokens, which sizes the buffer for the second call.
cv_common::Result<std::vector<llama_token>> tokens_of(const llama_model& model, const EmbeddingInput& input)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (const auto* ids = std::get_if<std::vector<std::int32_t>>(&input)) {
        const std::int32_t known = llama_vocab_n_tokens(vocab);
        for (const std::int32_t id : *ids) {
            if (id < 0 || id >= known)
                return cv_common::fail(
                    cv_common::Error(fmt::format("token id {} is not in the model's vocabulary of {}", id, known))
                        .with_code("invalid_request"));
        }
        return std::vector<llama_token>(ids->begin(), ids->end());
    }
    const std::string& text = std::get<std::string>(input);
    const auto length = static_cast<std::int32_t>(text.size());
    // Special tokens written in the text stay text.
    const std::int32_t needed = -llama_tokenize(vocab, text.data(), length, nullptr, 0, true, false);
    std::vector<llama_token> tokens(static_cast<std::size_t>(std::max(needed, 0)));
    const std::int32_t written = llama_tokenize(vocab, text.data(), length, tokens.data(),
                                                static_cast<std::int32_t>(tokens.size()), true, false);
    if (written < 0) return cv_common::fail("failed to tokenize input");
    tokens.resize(static_cast<std::size_t>(written));
    return tokens;
}

// A batch of up to `capacity` tokens, each its own output.
class EmbeddingBatch {
public:
    explicit EmbeddingBatch(std::size_t capacity) : batch_(llama_batch_init(static_cast<std::int32_t>(capacity), 0, 1))
    {
    }
    ~EmbeddingBatch() { llama_batch_free(batch_); }
    // The destructor frees what llama_batch_init allocated, so a copy would free it twice.
    EmbeddingBatch(const EmbeddingBatch&) = delete;
    EmbeddingBatch& operator=(const EmbeddingBatch&) = delete;

    // The caller keeps the count within `capacity`. Every token is marked as output so each row's
    // embedding can be read after decoding.
    void add(llama_token token, std::size_t position, llama_seq_id sequence)
    {
        const std::int32_t at = batch_.n_tokens++;
        batch_.token[at] = token;
        batch_.pos[at] = static_cast<llama_pos>(position);
        batch_.n_seq_id[at] = 1;
        batch_.seq_id[at][0] = sequence;
        batch_.logits[at] = 1;
    }
    std::int32_t size() const { return batch_.n_tokens; }
    const llama_batch& get() const { return batch_; }

private:
    llama_batch batch_;
};

cv_common::Status decode(llama_context& context, const EmbeddingBatch& batch)
{
    LlamaErrors errors;
    const std::int32_t status = llama_decode(&context, batch.get());
    if (status != 0) return cv_common::fail(errors.explain(fmt::format("embedding failed (llama_decode {})", status)));
    return {};
}

}  // namespace

EmbeddingContext::EmbeddingContext(std::shared_ptr<CachedContext> model_source, std::int32_t threads,
                                   std::int32_t positions)
    : model_source_(std::move(model_source)), threads_(threads), positions_(positions)
{
}

void EmbeddingContext::start(std::vector<EmbeddingInput> inputs, std::stop_token stop, EmbeddingWork::Done done)
{
    auto work = std::make_unique<EmbeddingWork>();
    work->inputs = std::move(inputs);
    work->stop = std::move(stop);
    work->done = std::move(done);
    queue_.push_back(std::move(work));
}

// Serves only the front request. A stop request or a lost model ends it at once; otherwise one
// batch is evaluated, and the request then finishes, yields its turn or keeps the front. The
// result tells the generation thread whether work remains.
bool EmbeddingContext::step()
{
    if (queue_.empty()) return false;
    EmbeddingWork& work = *queue_.front();
    if (work.stop.stop_requested()) {
        finish_front(cv_common::fail("generation cancelled"));
        return !queue_.empty();
    }
    if (!model_source_->has_model()) {
        finish_front(cv_common::fail("the model is not loaded after a lost RPC worker"));
        return !queue_.empty();
    }
    cv_common::Status stepped = prepare(model_source_->model());
    if (stepped) stepped = own_mean_ ? step_own_mean(work) : step_pooled(work);
    if (!stepped) {
        finish_front(std::unexpected(stepped.error()));
    } else if (work.finished()) {
        finish_front(std::move(work.out));
    } else if (work.read == 0) {
        // Between two inputs the turn passes to the next request; inside
        // one, its sequence's cells wait in the context for the rest.
        queue_.push_back(std::move(queue_.front()));
        // With a single request queued, it simply returns to the front.
        queue_.pop_front();
    }
    return !queue_.empty();
}

void EmbeddingContext::fail_all(const cv_common::Error& error)
{
    while (!queue_.empty()) finish_front(cv_common::fail(error));
}

// The work leaves the queue before its callback runs, and std::exchange empties `done` so the
// moved-out work cannot call it again. Clearing memory drops the cells of any input left half
// read.
void EmbeddingContext::finish_front(cv_common::Result<Embeddings> result)
{
    std::unique_ptr<EmbeddingWork> work = std::move(queue_.front());
    queue_.pop_front();
    // An input left halfway keeps no cells.
    if (context_) {
        if (llama_memory_t memory = llama_get_memory(context_.get())) llama_memory_clear(memory, true);
    }
    std::exchange(work->done, nullptr)(std::move(result));
}

// The context is kept while the model is the same object. It is first made in the own-mean shape,
// because only a made context reports which pooling the model chose. A model that pools itself
// then gets a second context sized for whole inputs.
cv_common::Status EmbeddingContext::prepare(llama_model& model)
{
    if (context_ && model_ == &model) return {};
    context_.reset();
    LlamaErrors errors;
    // Asked for no pooling in particular, the context takes the model's.
    context_ = context_for(model, threads_, positions_ + own_mean_tokens_per_batch, own_mean_tokens_per_batch,
                           LLAMA_POOLING_TYPE_UNSPECIFIED);
    own_mean_ = context_ && llama_pooling_type(context_.get()) == LLAMA_POOLING_TYPE_NONE;
    // Resetting first frees the first context before the second is allocated.
    if (context_ && !own_mean_) {
        context_.reset();
        context_ = context_for(model, threads_, positions_, positions_, LLAMA_POOLING_TYPE_UNSPECIFIED);
    }
    if (!context_) return cv_common::fail(errors.explain("failed to create the embeddings context"));
    model_ = &model;
    return {};
}

void EmbeddingContext::release()
{
    context_.reset();
    model_ = nullptr;
}

// Tokenizes input `work.next` once. While its tokens are held, later calls return at once, so an
// input split over batches, or tokenized and then left for the next step, is not counted in
// prompt_tokens again. An input longer than positions_ fails the request, e.g. 9000 tokens against
// 8192.
cv_common::Status EmbeddingContext::start_input(EmbeddingWork& work) const
{
    if (!work.tokens.empty()) return {};
    auto tokens = tokens_of(*model_, work.inputs[work.next]);
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->size() > static_cast<std::size_t>(positions_))
        return cv_common::fail(too_long(work.next, tokens->size(), positions_));
    work.out.prompt_tokens += static_cast<std::uint32_t>(tokens->size());
    work.tokens = std::move(*tokens);
    return {};
}

// Gathers whole inputs until the next would pass 512 tokens or 64 inputs. The first input is
// always taken, so one longer than 512 goes alone. E.g. with inputs of 300 and 250 tokens, 300 +
// 250 = 550 > 512 stops the loop, and the already tokenized 250-token input opens the next step's
// group.
cv_common::Status EmbeddingContext::step_pooled(EmbeddingWork& work)
{
    std::vector<std::vector<llama_token>> group;
    std::size_t group_tokens = 0;
    while (!work.finished()) {
        if (auto started = start_input(work); !started) return started;
        if (!group.empty() &&
            (group_tokens + work.tokens.size() > pooled_tokens_per_batch || group.size() == sequences_per_batch))
            break;
        group_tokens += work.tokens.size();
        group.push_back(std::move(work.tokens));
        work.advance();
    }
    EmbeddingBatch batch(group_tokens);
    for (std::size_t sequence = 0; sequence < group.size(); ++sequence) {
        for (std::size_t position = 0; position < group[sequence].size(); ++position)
            batch.add(group[sequence][position], position, static_cast<llama_seq_id>(sequence));
    }
    const cv_common::Status decoded = decode(*context_, batch);
    // Cleared whether or not decoding worked, since the next pooled batch reuses sequence ids from
    // 0.
    if (llama_memory_t memory = llama_get_memory(context_.get())) llama_memory_clear(memory, true);
    if (!decoded) return decoded;

    const auto width = static_cast<std::size_t>(llama_model_n_embd_out(model_));
    for (std::size_t sequence = 0; sequence < group.size(); ++sequence) {
        const float* pooled = llama_get_embeddings_seq(context_.get(), static_cast<llama_seq_id>(sequence));
        if (pooled == nullptr) return cv_common::fail("embedding failed: no pooled output");
        normalise(work.out.vectors.emplace_back(pooled, pooled + width));
    }
    return {};
}

// Fills up to 64 rows from consecutive inputs, each on its own sequence, then adds each input's
// rows to its running sum. An input that ends here is averaged over its whole length and its cells
// removed. One that does not returns its sum to `work` and keeps its cells for the next step.
cv_common::Status EmbeddingContext::step_own_mean(EmbeddingWork& work)
{
    // The inputs of this batch, in order; only the first may have begun in
    // an earlier batch and only the last may go on into the next, keeping its
    // sequence and the sum of what was read.
    struct Span {
        std::int32_t first_row;
        std::int32_t rows;
        llama_seq_id sequence;
        std::size_t tokens;       // the input's whole length
        std::vector<double> sum;  // the sum before this batch
        bool ends;
    };
    std::vector<Span> spans;
    EmbeddingBatch batch(own_mean_tokens_per_batch);
    while (batch.size() < own_mean_tokens_per_batch && !work.finished() && spans.size() < sequences_per_batch) {
        if (auto started = start_input(work); !started) return started;
        const auto room = static_cast<std::size_t>(own_mean_tokens_per_batch - batch.size());
        // Only an input that begins a batch may go on into the next, so that
        // between two batches the turn can pass to another request.
        if (batch.size() > 0 && work.tokens.size() > room) break;
        // An input keeps its sequence id across batches because work.next holds until it ends. The
        // at most 64 consecutive inputs of one batch get distinct ids.
        const auto sequence = static_cast<llama_seq_id>(work.next % sequences_per_batch);
        // Only the batch's first input can be cut. E.g. a 150-token input takes 64, 64, then 22
        // over three steps; the 42 rows left take a following 30-token input whole, while a
        // 50-token one waits for the next step.
        const std::size_t take = std::min(room, work.tokens.size() - work.read);
        const std::int32_t first_row = batch.size();
        for (std::size_t i = work.read; i < work.read + take; ++i) batch.add(work.tokens[i], i, sequence);
        work.read += take;
        const bool ends = work.read == work.tokens.size();
        spans.push_back(
            {first_row, static_cast<std::int32_t>(take), sequence, work.tokens.size(), std::move(work.sum), ends});
        // A cut input has filled the batch, so nothing can follow it.
        if (!ends) break;
        work.advance();
    }
    if (auto decoded = decode(*context_, batch); !decoded) return decoded;

    llama_memory_t memory = llama_get_memory(context_.get());
    const auto width = static_cast<std::size_t>(llama_model_n_embd_out(model_));
    for (Span& span : spans) {
        span.sum.resize(width, 0.0);
        for (std::int32_t row = span.first_row; row < span.first_row + span.rows; ++row) {
            const float* embedding = llama_get_embeddings_ith(context_.get(), row);
            if (embedding == nullptr) return cv_common::fail("embedding failed: no token embedding");
            for (std::size_t i = 0; i < width; ++i) span.sum[i] += embedding[i];
        }
        if (!span.ends) {
            work.sum = std::move(span.sum);
            continue;
        }
        // Frees the finished sequence's cells before a later input reuses its id.
        if (memory != nullptr) llama_memory_seq_rm(memory, span.sequence, -1, -1);
        auto& vector = work.out.vectors.emplace_back(width);
        // Dividing by the whole length, not this batch's rows, gives the mean over every token of
        // the input.
        for (std::size_t i = 0; i < width; ++i)
            vector[i] = static_cast<float>(span.sum[i] / static_cast<double>(span.tokens));
        normalise(vector);
    }
    return {};
}

}  // namespace cv_llama::llama_cpp

/*
 * Runs one chat generation on one sequence of a shared context. `prepare` tokenizes the prompt,
 * sets the token limit and builds the sampler. `begin` takes a sequence and skips the cached
 * prefix. `evaluated` and `rewind` move tokens out of `pending_` and back into it as batches take
 * them. `draw` samples each next token, feeds its text through the output filter and decides
 * whether to go on. `end` fills in the report and hands the result to `finish`, and it does so at
 * most once.
 */
#include "sequence_generation.hpp"

#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/prompt.hpp"
#include "generation.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;
using Clock = GenerationReport::Clock;

// Used when the request gives no `max_tokens`.
constexpr std::uint32_t default_token_budget = 4096;
constexpr float default_temperature = 0.7f;

}  // namespace

SequenceGeneration::SequenceGeneration(ChatCompletionRequest request, Emitter emit, std::stop_token stop,
                                       Finish finish, GenerationObserver observer)
    : request_(std::move(request)),
      stop_(std::move(stop)),
      finish_(std::move(finish)),
      observer_(std::move(observer)),
      filter_(std::move(emit))
{
}

cv_common::Status SequenceGeneration::prepare(const llama_model& model, std::int32_t ceiling)
{
    if (llama_model_has_encoder(&model)) return fail("encoder-decoder models are not supported");
    auto tokens = tokenize(model, render_chat_prompt(request_.messages));
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->empty()) return fail("prompt tokenization produced no tokens");
    const auto prompt_size = static_cast<std::int32_t>(tokens->size());
    // There must be room for at least one answer token. A 1024-token prompt in a 1024-token
    // context fails here with the code `context_length_exceeded`.
    if (prompt_size >= ceiling) {
        return fail(cv_common::Error("the prompt has " + std::to_string(prompt_size) +
                                     " tokens, which leaves no room for an answer in a context of " +
                                     std::to_string(ceiling) + " tokens")
                        .with_code(std::string(context_length_exceeded)));
    }
    // A `max_tokens` of 0 becomes 1. With a 1000-token prompt, a ceiling of 1024 and the default
    // 4096, the limit is 1000 + min(4096, 24) = 1024.
    const std::uint32_t requested = std::max<std::uint32_t>(request_.max_tokens.value_or(default_token_budget), 1);
    // A budget beyond the context ends the answer where the context does.
    limit_ = prompt_size + static_cast<std::int32_t>(std::min<std::int64_t>(requested, ceiling - prompt_size));
    auto sampler = create_sampler(request_.temperature.value_or(default_temperature));
    if (!sampler) return std::unexpected(sampler.error());
    sampler_ = std::move(*sampler);
    vocab_ = llama_model_get_vocab(&model);
    if (vocab_ == nullptr) return fail("failed to access llama.cpp vocabulary");
    prompt_ = std::move(*tokens);
    return {};
}

void SequenceGeneration::begin(llama_seq_id sequence, std::int32_t cached)
{
    sequence_ = sequence;
    begun_ = Clock::now();
    // Only the uncached part of the prompt is left to evaluate. A 50-token prompt with 30 cached
    // leaves 20 pending, so `cached` must not exceed the prompt's size.
    pending_.assign(prompt_.begin() + cached, prompt_.end());
    report_.usage = {static_cast<std::uint32_t>(prompt_.size()), static_cast<std::uint32_t>(cached), 0};
    cv_common::log::emit(cv_common::log::Level::debug, "cv_llama", "prompt admitted",
                         {cv_common::log::display("prompt_tokens", prompt_.size()),
                          cv_common::log::display("cached_tokens", cached),
                          cv_common::log::display("sequence", sequence)});
}

void SequenceGeneration::evaluated(std::size_t count)
{
    // Drops from the front what a batch has just taken. `count` must not exceed what is pending.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
}

void SequenceGeneration::rewind(std::span<const llama_token> held)
{
    // Held tokens go back in front, so they are evaluated again before anything still pending.
    pending_.insert(pending_.begin(), held.begin(), held.end());
}

bool SequenceGeneration::draw(llama_context& context, std::int32_t index)
{
    const auto start = Clock::now();
    // The first draw marks the end of the prompt. `prompt_time` therefore spans every chunk of the
    // prompt, from `begin` to here.
    if (!prompt_done_) {
        prompt_done_ = start;
        report_.prompt_time = start - begun_;
    }
    const llama_token drawn = llama_sampler_sample(sampler_.get(), &context, index);
    // An end-of-generation token is neither accepted nor counted, and the answer ends with `stop`.
    if (llama_vocab_is_eog(vocab_, drawn)) {
        end_unmarked(FinishReason::stop);
        return false;
    }
    llama_sampler_accept(sampler_.get(), drawn);
    if (!report_.first_token_at) report_.first_token_at = Clock::now();
    Usage& usage = report_.usage;
    ++usage.completion_tokens;
    auto text = token_to_piece(*vocab_, drawn);
    if (!text) {
        end(std::unexpected(text.error()));
        return false;
    }
    // The filter fails, reports true once it has found an end in the text, or false to go on.
    const auto stopped = filter_.push(*text);
    if (!stopped) {
        end(std::unexpected(stopped.error()));
        return false;
    }
    if (*stopped) {
        end(Answer{filter_.take_output(), usage, FinishReason::stop});
        return false;
    }
    // The budget or the context ran out.
    if (static_cast<std::int64_t>(prompt_.size()) + usage.completion_tokens >= limit_) {
        // A 1000-token prompt with a limit of 1024 ends here on its 24th completion token, since
        // 1000 + 24 >= 1024.
        end_unmarked(FinishReason::length);
        return false;
    }
    // Only the drawn token is pending now; the next step evaluates it and so gives the logits for
    // the next draw.
    pending_.assign(1, drawn);
    return true;
}

void SequenceGeneration::end_unmarked(FinishReason reason)
{
    // No marker ended the text, so whatever the filter still holds back is flushed into the
    // answer.
    auto text = filter_.finish();
    if (!text) return end(std::unexpected(text.error()));
    end(Answer{std::move(*text), report_.usage, reason});
}

void SequenceGeneration::end(cv_common::Result<Answer> answer)
{
    // An empty `finish_` means the generation has already ended, so a later end does nothing.
    if (!finish_) return;
    failed_ = !answer;
    if (prompt_done_) report_.decode_time = Clock::now() - *prompt_done_;
    report_.end = end_of(answer, stop_);
    if (observer_) observer_(report_);
    // `finish_` is cleared before the call, so nothing can reach it twice.
    std::exchange(finish_, nullptr)(std::move(answer));
}

}  // namespace cv_llama::llama_cpp

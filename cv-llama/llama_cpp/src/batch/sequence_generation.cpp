/*
 * Drives one request's generation on the generation thread, from tokenizing the prompt to
 * reporting the answer. `prepare` tokenizes the rendered prompt, fixes the position limit, and
 * builds the sampler, the optional UTF-8 joiner and the answer filter. `begin` then skips the
 * cached prefix and queues the rest of the prompt as pending. The scheduler alternates between
 * evaluating pending tokens (confirmed by `evaluated`, or put back by `rewind`) and `draw`. `draw`
 * samples a token, accepts it, times the grammar, turns the bytes into text, pushes that text
 * through the filter, and leaves the drawn token as the only pending one. Every ending goes
 * through `end`, which completes the report, tells the observer and calls finish at most once.
 */
#include "batch/sequence_generation.hpp"

#include "chat/template_filter.hpp"
#include "chat/tokenizer.hpp"
#include "cv_common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;
using Clock = GenerationReport::Clock;

// Used when the request gives no budget; a requested budget of 0 is raised to 1 by the max in
// prepare.
constexpr std::uint32_t default_token_budget = 4096;

std::unique_ptr<AnswerFilter> answer_filter(const ChatFormat& format, const PreparedChat& chat, Emitter emit)
{
    // The filters keep reasoning apart only when the format chooses the separate reasoning mode.
    const bool keep_reasoning = format.reasoning() == cv_config::ReasoningChoice::separate;
    // A model template gets the TemplateFilter, which sees the whole prepared chat; otherwise the
    // OutputFilter receives only the stop strings.
    if (chat.own_template) return std::make_unique<TemplateFilter>(std::move(emit), chat, keep_reasoning);
    return std::make_unique<OutputFilter>(std::move(emit), chat.stops, keep_reasoning);
}

// How a generation that returned `answer` ended: cancelled when its failure
// came after a stop request (a reader that left asks for one too).
GenerationReport::End end_of(const cv_common::Result<Answer>& answer, const std::stop_token& stop)
{
    using End = GenerationReport::End;
    // Only a length finish maps to End::length; every other successful finish, tool calls
    // included, maps to End::stop.
    if (answer) return answer->finish_reason == FinishReason::length ? End::length : End::stop;
    return stop.stop_requested() ? End::cancelled : End::failed;
}

}  // namespace

SequenceGeneration::SequenceGeneration(ChatCompletionRequest request, std::shared_ptr<const ChatFormat> format,
                                       PreparedChat chat, Emitter emit, std::stop_token stop, Finish finish,
                                       GenerationObserver observer)
    : request_(std::move(request)),
      format_(std::move(format)),
      chat_(std::move(chat)),
      emit_(std::move(emit)),
      stop_(std::move(stop)),
      finish_(std::move(finish)),
      observer_(std::move(observer))
{
}

cv_common::Status SequenceGeneration::prepare(const llama_model& model, std::int32_t ceiling)
{
    if (llama_model_has_encoder(&model)) return fail("encoder-decoder models are not supported");
    // The prompt is not needed once it is tokens.
    auto tokens = tokenize(model, format_->special_tokens(), std::exchange(chat_.prompt, {}));
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->empty()) return fail("prompt tokenization produced no tokens");
    const auto prompt_size = static_cast<std::int32_t>(tokens->size());
    // With a ceiling of 4096, a 4096-token prompt fails here, while a 4095-token prompt leaves
    // room for one answer token.
    if (prompt_size >= ceiling) {
        return fail(cv_common::Error("the prompt has " + std::to_string(prompt_size) +
                                     " tokens, which leaves no room for an answer in a context of " +
                                     std::to_string(ceiling) + " tokens")
                        .with_code(std::string(context_length_exceeded)));
    }
    const std::uint32_t requested = std::max<std::uint32_t>(request_.token_budget().value_or(default_token_budget), 1);
    // A budget beyond the context ends the answer where the context does.
    limit_ = prompt_size + static_cast<std::int32_t>(std::min<std::int64_t>(requested, ceiling - prompt_size));
    auto sampler = RequestSampler::create(model, request_, chat_);
    if (!sampler) return std::unexpected(sampler.error());
    sampler_.emplace(std::move(*sampler));
    // Without a template or a grammar there is no joiner, and each token is decoded on its own.
    if (chat_.own_template || !chat_.grammar.empty()) joiner_.emplace();
    // emit_ is moved into the filter, so it is empty after prepare.
    filter_ = answer_filter(*format_, chat_, std::move(emit_));
    vocab_ = llama_model_get_vocab(&model);
    if (vocab_ == nullptr) return fail("failed to access llama.cpp vocabulary");
    // prompt_ is assigned last, so after a failed prepare prompt() stays empty.
    prompt_ = std::move(*tokens);
    return {};
}

void SequenceGeneration::begin(llama_seq_id sequence, std::int32_t cached)
{
    begun_ = Clock::now();
    // A prompt of 50 tokens with 30 cached leaves the last 20 pending.
    pending_.assign(prompt_.begin() + cached, prompt_.end());
    // The usage fields are the prompt tokens, the cached tokens and zero completion tokens so far.
    report_.usage = {static_cast<std::uint32_t>(prompt_.size()), static_cast<std::uint32_t>(cached), 0};
    cv_common::log::emit(
        cv_common::log::Level::debug, "cv_llama", "prompt admitted",
        {cv_common::log::display("prompt_tokens", prompt_.size()), cv_common::log::display("cached_tokens", cached),
         cv_common::log::display("sequence", sequence)});
}

void SequenceGeneration::evaluated(std::size_t count)
{
    // count must not exceed pending().size(), since the erase assumes that range exists.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
}

void SequenceGeneration::rewind(std::span<const llama_token> held)
{
    // The lost tokens go in front of what is still pending, so evaluation resumes in the original
    // order.
    pending_.insert(pending_.begin(), held.begin(), held.end());
}

bool SequenceGeneration::draw(llama_context& context, std::int32_t index)
{
    const auto start = Clock::now();
    // The first draw marks the end of the prompt phase; prompt_time runs from begin up to this
    // point.
    if (!prompt_done_) {
        prompt_done_ = start;
        report_.prompt_time = start - begun_;
    }
    const llama_token drawn = sampler_->sample(context, index);
    // An end-of-generation token is not accepted, counted or emitted; the answer simply ends with
    // stop.
    if (llama_vocab_is_eog(vocab_, drawn)) {
        end_filtered(FinishReason::stop);
        return false;
    }
    if (auto accepted = sampler_->accept(drawn); !accepted) {
        end(std::unexpected(accepted.error()));
        return false;
    }
    // The measured time covers both sampling and accepting, starting before sample.
    if (auto in_time = grammar_in_time(Clock::now() - start); !in_time) {
        end(std::unexpected(in_time.error()));
        return false;
    }
    // This is set only after the accept and timing checks pass, so a token that ends the answer
    // with an error never counts as the first.
    if (!report_.first_token_at) report_.first_token_at = Clock::now();
    Usage& usage = report_.usage;
    // The token is counted before the filter runs, so a token that completes a stop string still
    // counts toward usage.
    ++usage.completion_tokens;
    auto bytes = token_bytes(*vocab_, drawn);
    if (!bytes) {
        end(std::unexpected(bytes.error()));
        return false;
    }
    const auto stopped = filter_->push(text_of(*bytes));
    if (!stopped) {
        end(std::unexpected(stopped.error()));
        return false;
    }
    if (*stopped) {
        end_filtered(FinishReason::stop);
        return false;
    }
    // The budget or the context ran out.
    if (static_cast<std::int64_t>(prompt_.size()) + usage.completion_tokens >= limit_) {
        end_filtered(FinishReason::length);
        return false;
    }
    // The next evaluation is the drawn token alone, whose logits feed the following draw.
    pending_.assign(1, drawn);
    return true;
}

// A grammar's work for one token grows with its alternatives and the
// vocabulary, and cannot be stopped halfway: the grammar bounds keep it
// short, and this ends an answer that took too long anyway, for all the
// conversations that wait on the generation thread meanwhile.
cv_common::Status SequenceGeneration::grammar_in_time(Clock::duration took) const
{
    // Draws without a grammar are never timed out.
    if (chat_.grammar.empty() || took <= chat_.grammar_token_limit) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    return fail(cv_common::Error(fmt::format("drawing one token under the request's grammar took {} ms, more than "
                                             "CV_LLAMA_GRAMMAR_TOKEN_MS ({} ms)",
                                             ms, chat_.grammar_token_limit.count()))
                    .with_code(std::string(grammar_too_slow)));
}

std::string SequenceGeneration::text_of(std::string_view bytes)
{
    // The joiner keeps bytes of a character split across tokens until the character is complete;
    // without it, each token's bytes go through decode_utf8_lossy alone.
    return joiner_ ? joiner_->feed(bytes) : cv_common::decode_utf8_lossy(bytes);
}

void SequenceGeneration::end_filtered(FinishReason reason)
{
    // A character still unfinished at the end shows as replaced.
    if (joiner_ && joiner_->holds_bytes()) {
        if (auto held = filter_->push(joiner_->finish()); !held) return end(std::unexpected(held.error()));
    }
    // finish returns the filter's content, reasoning and tool calls, and also reports parse
    // errors.
    auto answer = filter_->finish();
    if (!answer) return end(std::unexpected(answer.error()));
    // Tool calls replace stop as the reason, but an answer cut by the budget keeps length.
    if (reason != FinishReason::length && !answer->tool_calls.empty()) reason = FinishReason::tool_calls;
    end(Answer{std::move(answer->content), report_.usage, reason, std::move(answer->reasoning),
               std::move(answer->tool_calls)});
}

void SequenceGeneration::end(cv_common::Result<Answer> answer)
{
    // finish_ is emptied on the first call, so any later end does nothing; this allows several
    // failure paths to call end safely.
    if (!finish_) return;
    failed_ = !answer;
    // A generation that ends before any draw gets no decode_time.
    if (prompt_done_) report_.decode_time = Clock::now() - *prompt_done_;
    report_.end = end_of(answer, stop_);
    // The observer hears before the caller, so the report is recorded before finish runs.
    if (observer_) observer_(report_);
    std::exchange(finish_, nullptr)(std::move(answer));
}

}  // namespace cv_llama::llama_cpp

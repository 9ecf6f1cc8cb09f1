#pragma once

#include "batch/request_sampler.hpp"
#include "chat/chat_format.hpp"
#include "chat/output_filter.hpp"
#include "cv_common/error.hpp"
#include "cv_common/text.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/runtime.hpp"
#include "runner/generation_runner.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace cv_llama::llama_cpp {

// One request's generation in its sequence of the shared context: the
// tokens it has yet to evaluate, its sampler, the filter its text goes
// through (the fixed layout's, or the model's template's), and its counts. The scheduler evaluates its pending tokens,
// in one batch or in chunks over several, then lets it draw from the last one's logits. Generation thread only.
class SequenceGeneration {
public:
    // `chat` is the request as `format` rendered it, before its turn.
    SequenceGeneration(ChatCompletionRequest request, std::shared_ptr<const ChatFormat> format, PreparedChat chat,
                       Emitter emit, std::stop_token stop, Finish finish, GenerationObserver observer);
    SequenceGeneration(const SequenceGeneration&) = delete;
    SequenceGeneration& operator=(const SequenceGeneration&) = delete;

    // Tokenizes the prompt and builds the sampler and the filter. A budget
    // beyond the ceiling is cut to what fits; a prompt that leaves no room for
    // one token fails with the code "context_length_exceeded".
    cv_common::Status prepare(const llama_model& model, std::int32_t ceiling);
    std::span<const llama_token> prompt() const { return prompt_; }

    // Starts in `sequence`, which holds the first `cached` prompt tokens already.
    void begin(llama_seq_id sequence, std::int32_t cached);
    bool stop_requested() const { return stop_.stop_requested(); }

    // What must be evaluated before the next draw, which reads the last one's logits.
    std::span<const llama_token> pending() const { return pending_; }
    // The first `count` pending tokens have been evaluated.
    void evaluated(std::size_t count);
    // Its sequence lost the `held` tokens: they are evaluated again first.
    void rewind(std::span<const llama_token> held);

    // Draws the next token from the logits at `index` of the last batch and
    // releases its text. False once the generation has ended.
    bool draw(llama_context& context, std::int32_t index);
    // Ends the generation with `answer`: the observer hears of it, then the caller.
    void end(cv_common::Result<Answer> answer);
    // It ended with an error (a cancel included).
    bool failed() const { return failed_; }

private:
    // The text of a drawn token's bytes: whole characters when programs read
    // the answer, else each token decoded on its own.
    std::string text_of(std::string_view bytes);
    // Fails with grammar_too_slow once a draw under the grammar `took` too long.
    cv_common::Status grammar_in_time(GenerationReport::Clock::duration took) const;
    // Ends the answer with `reason`, or with tool calls when it made some.
    void end_filtered(FinishReason reason);

    ChatCompletionRequest request_;
    std::shared_ptr<const ChatFormat> format_;
    PreparedChat chat_;
    Emitter emit_;
    std::stop_token stop_;
    Finish finish_;
    GenerationObserver observer_;
    std::unique_ptr<AnswerFilter> filter_;
    // Set when JSON, tool calls or a template's markup are read: they need
    // characters split between tokens joined.
    std::optional<cv_common::Utf8Decoder> joiner_;
    GenerationReport report_;
    std::vector<llama_token> prompt_;
    std::vector<llama_token> pending_;
    std::int32_t limit_ = 0;  // positions the prompt and the answer may take
    std::optional<RequestSampler> sampler_;
    const llama_vocab* vocab_ = nullptr;
    GenerationReport::Clock::time_point begun_;
    std::optional<GenerationReport::Clock::time_point> prompt_done_;
    bool failed_ = false;
};

}  // namespace cv_llama::llama_cpp

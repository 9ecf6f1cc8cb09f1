/*
 * Turns a chat request into tokens, runs the model over them and releases the answer, and also
 * holds the tokenizing and token-to-bytes helpers it uses. generate prepares the prompt through
 * the chat format, tokenizes it and has the context evaluate it. It then builds a chain pulled one
 * token at a time: next_bytes samples a token and returns its bytes, decoded turns bytes into
 * UTF-8 text, and run_release_loop feeds that text to the answer filter. The finish reason is
 * chosen after the loop.
 */
#include "generation.hpp"

#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/lossy_utf8.hpp"
#include "request_sampler.hpp"
#include "template_filter.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

constexpr std::uint32_t default_token_budget = 4096;
constexpr std::size_t first_piece_buffer_size = 256;
// llama.cpp takes lengths as int32, so longer text is refused before the cast.
constexpr auto int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

std::unexpected<cv_common::Error> out_of_range() { return fail("out of range integral type conversion attempted"); }
std::unexpected<cv_common::Error> cancelled() { return fail("generation cancelled"); }

}  // namespace

cv_common::Status check_no_nul(std::string_view text)
{
    if (const auto at = text.find('\0'); at != std::string_view::npos)
        return fail("nul byte found in provided data at position: " + std::to_string(at));
    return {};
}

// Two llama_tokenize calls. The first, with no buffer, returns minus the token count (-12 for
// twelve tokens), or INT32_MIN on overflow; the second fills a buffer of that size. The copy into
// a std::string supplies a terminated buffer through c_str, and nul bytes are refused first
// because they would end that C string early.
cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, std::string_view text)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    if (auto status = check_no_nul(text); !status) return std::unexpected(status.error());
    if (text.size() > int32_max) return out_of_range();
    const std::string terminated(text);
    const auto length = static_cast<std::int32_t>(terminated.size());

    const std::int32_t first = llama_tokenize(vocab, terminated.c_str(), length, nullptr, 0, true, true);
    if (first == std::numeric_limits<std::int32_t>::min()) return fail("prompt tokenization overflowed");
    if (first == 0) return std::vector<llama_token>{};
    const std::int32_t capacity = first < 0 ? -first : first;
    std::vector<llama_token> tokens(static_cast<std::size_t>(capacity));
    const std::int32_t written = llama_tokenize(vocab, terminated.c_str(), length, tokens.data(), capacity, true, true);
    if (written < 0) return fail("failed to tokenize prompt");
    // The min keeps the size within the buffer.
    tokens.resize(static_cast<std::size_t>(std::min(capacity, written)));
    return tokens;
}

// A negative result is minus the bytes needed, e.g. -300 for a 300-byte piece, so the second call
// gets exactly that room; INT32_MIN fails as out of range.
cv_common::Result<std::string> token_bytes(const llama_vocab& vocab, llama_token token)
{
    std::vector<char> buffer(first_piece_buffer_size);
    std::int32_t written =
        llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
    if (written < 0) {
        if (written == std::numeric_limits<std::int32_t>::min()) return out_of_range();
        buffer.assign(static_cast<std::size_t>(-written), '\0');
        written = llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
        if (written < 0) return fail("failed to convert token to text");
    }
    // A count beyond the buffer yields an empty string instead of a read past it.
    const auto length = static_cast<std::size_t>(written) <= buffer.size() ? static_cast<std::size_t>(written) : 0;
    return std::string(buffer.data(), length);
}

namespace {

// JSON, tool calls and a template's markup are read by programs, which need
// whole characters; plain ChatML answers decode each token on its own, as
// they always did.
bool joins_characters(const PreparedChat& chat) { return chat.own_template || !chat.grammar.empty(); }

// Token texts as UTF-8 from token bytes.
TokenTexts decoded(TokenTexts next_bytes, bool join)
{
    // Without joining, each token's bytes are decoded alone, and errors and the end pass through
    // unchanged.
    if (!join) {
        return [next_bytes = std::move(next_bytes)]() -> cv_common::Result<std::optional<std::string>> {
            auto bytes = next_bytes();
            if (!bytes || !*bytes) return bytes;
            return decode_utf8_lossy(**bytes);
        };
    }
    struct Joining {
        Utf8Joiner joiner;
        bool ended = false;
    };
    // Behind a shared_ptr, copies of the returned function share one joiner and one end flag.
    auto state = std::make_shared<Joining>();
    return [next_bytes = std::move(next_bytes), state]() -> cv_common::Result<std::optional<std::string>> {
        // Once ended, the source is not asked again, so held bytes are flushed at most once.
        if (state->ended) return std::nullopt;
        auto bytes = next_bytes();
        if (!bytes) return bytes;
        if (*bytes) return state->joiner.push(**bytes);
        // The answer ends: a character still unfinished shows as replaced.
        state->ended = true;
        if (!state->joiner.holds_bytes()) return std::nullopt;
        return state->joiner.flush();
    };
}

// A chat with its own template gets a TemplateFilter; others get an OutputFilter watching the
// chat's stop strings. Reasoning is kept apart only when the format asks for it separately.
std::unique_ptr<AnswerFilter> answer_filter(const ChatFormat& format, const PreparedChat& chat, Emitter emit)
{
    const bool keep_reasoning = format.reasoning() == cv_config::ReasoningChoice::separate;
    if (chat.own_template) return std::make_unique<TemplateFilter>(std::move(emit), chat, keep_reasoning);
    return std::make_unique<OutputFilter>(std::move(emit), chat.stops, keep_reasoning);
}

}  // namespace

cv_common::Result<Answer> generate(CachedContext& context, const ChatFormat& format,
                                   const ChatCompletionRequest& request, const Emitter& emit, std::stop_token stop,
                                   GenerationReport& report)
{
    using Clock = GenerationReport::Clock;
    llama_model& model = context.model();
    // A budget of 0 becomes 1.
    const std::uint32_t requested = std::max<std::uint32_t>(request.token_budget().value_or(default_token_budget), 1);
    auto chat = format.prepare(request);
    if (!chat) return std::unexpected(chat.error());
    auto tokens = tokenize(model, chat->prompt);
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->empty()) return fail("prompt tokenization produced no tokens");
    const auto prompt_size = static_cast<std::int32_t>(tokens->size());
    const std::int32_t ceiling = context.ceiling();
    // A prompt that fills the ceiling exactly also fails: 4096 tokens in a 4096-token context
    // leave no position to draw into.
    if (prompt_size >= ceiling) {
        return fail(cv_common::Error("the prompt has " + std::to_string(prompt_size) +
                                     " tokens, which leaves no room for an answer in a context of " +
                                     std::to_string(ceiling) + " tokens")
                        .with_code(std::string(context_length_exceeded)));
    }
    // A budget beyond the context ends the answer where the context does.
    const auto budget = static_cast<std::int32_t>(std::min<std::int64_t>(requested, ceiling - prompt_size));
    // E.g. ceiling 4096, prompt 4000 and budget 4096 give 96 tokens and a limit of 4096.
    const std::int32_t limit = prompt_size + budget;

    auto sampler = RequestSampler::create(model, request, *chat);
    if (!sampler) return std::unexpected(sampler.error());
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");

    if (stop.stop_requested()) return cancelled();
    const auto prompt_start = Clock::now();
    // Returns how many prompt tokens were reused, logged as cached_tokens.
    const auto cached = context.evaluate_prompt(*tokens, limit);
    if (!cached) return std::unexpected(cached.error());
    report.prompt_time = Clock::now() - prompt_start;
    cv_common::log::emit(
        cv_common::log::Level::debug, "cv_llama", "prompt evaluated",
        {cv_common::log::display("prompt_tokens", prompt_size), cv_common::log::display("cached_tokens", *cached)});
    Usage& usage = report.usage;
    usage = {static_cast<std::uint32_t>(prompt_size), static_cast<std::uint32_t>(*cached), 0};

    // An encoder-decoder model's decoder starts from one token, not the prompt.
    std::int32_t position = llama_model_has_encoder(&model) ? 1 : prompt_size;
    // A drawn token is evaluated only when the next one is asked for, so no decode is spent after
    // the answer's last token.
    std::optional<llama_token> unevaluated;  // the last drawn token
    bool cut = false;                        // the budget or the context ran out
    // Each call yields one token's bytes, or nullopt at the end. The end comes at the position
    // limit, which sets cut, or at an end-of-generation token, which is neither accepted nor
    // counted.
    const TokenTexts next_bytes = [&]() -> cv_common::Result<std::optional<std::string>> {
        if (position >= limit) {
            cut = true;
            return std::nullopt;
        }
        if (stop.stop_requested()) return cancelled();
        const auto step_start = Clock::now();
        if (unevaluated) {
            if (auto evaluated = context.evaluate(*unevaluated); !evaluated) return std::unexpected(evaluated.error());
        }
        const llama_token drawn = sampler->sample(*context.get());
        const auto drawn_at = Clock::now();
        report.decode_time += drawn_at - step_start;
        if (llama_vocab_is_eog(vocab, drawn)) return std::nullopt;
        if (auto accepted = sampler->accept(drawn); !accepted) return std::unexpected(accepted.error());
        // Marks the first token that reaches the answer, not an end token drawn first.
        if (!report.first_token_at) report.first_token_at = drawn_at;
        ++usage.completion_tokens;
        auto bytes = token_bytes(*vocab, drawn);
        if (!bytes) return std::unexpected(bytes.error());
        unevaluated = drawn;
        ++position;
        return std::move(*bytes);
    };
    const TokenTexts next_text = decoded(next_bytes, joins_characters(*chat));
    const auto filter = answer_filter(format, *chat, emit);
    auto answer = run_release_loop(next_text, *filter);
    if (!answer) return std::unexpected(answer.error());
    // A cut answer reports length even with tool calls; otherwise tool calls take precedence over
    // stop.
    FinishReason reason = cut ? FinishReason::length : FinishReason::stop;
    if (!cut && !answer->tool_calls.empty()) reason = FinishReason::tool_calls;
    return Answer{std::move(answer->content), usage, reason, std::move(answer->reasoning),
                  std::move(answer->tool_calls)};
}

// A success maps length to length, and every other reason, tool calls included, to stop.
GenerationReport::End end_of(const cv_common::Result<Answer>& answer, const std::stop_token& stop)
{
    using End = GenerationReport::End;
    if (answer) return answer->finish_reason == FinishReason::length ? End::length : End::stop;
    return stop.stop_requested() ? End::cancelled : End::failed;
}

}  // namespace cv_llama::llama_cpp

/*
 * Builds a llama.cpp common sampler for one chat request and wraps it so that generation can draw
 * tokens and feed them back. `create` maps the request's optional sampling fields onto
 * `common_params_sampling`, filling in defaults. It checks each logit bias against the vocabulary
 * size, then copies the prepared chat's grammar, preserved tokens and triggers through
 * `add_grammar` before initialising the sampler. `sample` reads the logits at a batch index, and
 * `accept` then passes the drawn token back so the penalties and the grammar advance. Exceptions
 * thrown by the grammar, at creation or on accept, come back as errors instead of propagating.
 */
#include "batch/request_sampler.hpp"

#include <charconv>
#include <exception>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

// These apply when the request leaves temperature, top_k or top_p unset; min_p and the penalties
// below instead default to neutral values (0 and 1.0) that leave the logits unchanged.
constexpr float default_temperature = 0.7f;
constexpr std::int32_t default_top_k = 40;
constexpr float default_top_p = 0.95f;

// Errors built here carry the invalid_request code, which marks the request as at fault; plain
// `fail` is used for internal failures.
std::unexpected<cv_common::Error> refused(std::string message)
{
    return fail(cv_common::Error(std::move(message)).with_code(std::string(invalid_request)));
}

// llama.cpp reads the seed LLAMA_DEFAULT_SEED as "draw a fresh one".
std::uint32_t fold_seed(std::uint64_t seed)
{
    // XOR folds both halves of the 64-bit seed into 32 bits; for example, 0x0000000100000002 folds
    // to 1 ^ 2 = 3. A fold that lands on LLAMA_DEFAULT_SEED is moved to 0, so an explicit seed
    // never asks for a random draw.
    const auto folded = static_cast<std::uint32_t>(seed ^ (seed >> 32));
    return folded == LLAMA_DEFAULT_SEED ? 0 : folded;
}

// Only single-token texts can be preserved or trigger a grammar as a token.
std::optional<llama_token> single_token(const llama_vocab& vocab, const std::string& text)
{
    // Special-token text is parsed rather than escaped (the last argument), so markup such as a
    // tool-call tag can come out as one token.
    const auto tokens = common_tokenize(&vocab, text, false, true);
    if (tokens.size() != 1) return std::nullopt;
    return tokens.front();
}

void add_grammar(const llama_vocab& vocab, const PreparedChat& chat, common_params_sampling& params)
{
    params.grammar = chat.grammar;
    params.grammar_lazy = chat.grammar_lazy;
    params.generation_prompt = chat.generation_prompt;
    for (const std::string& text : chat.preserved_tokens) {
        if (const auto token = single_token(vocab, text)) params.preserved_tokens.insert(*token);
    }
    for (const common_grammar_trigger& trigger : chat.grammar_triggers) {
        // Only word triggers can become token triggers; every other trigger type is pushed
        // unchanged.
        const auto token =
            trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD ? single_token(vocab, trigger.value) : std::nullopt;
        // A word is turned into a token trigger only when it tokenizes to exactly one token that
        // is also among the preserved tokens; otherwise the original word trigger is kept.
        if (token && params.preserved_tokens.contains(*token)) {
            params.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, trigger.value, *token});
        } else {
            params.grammar_triggers.push_back(trigger);
        }
    }
}

}  // namespace

cv_common::Result<RequestSampler> RequestSampler::create(const llama_model& model, const ChatCompletionRequest& request,
                                                         const PreparedChat& chat)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    common_params_sampling params;
    params.no_perf = true;
    // An unset top_k gives 40; a huge one is clamped rather than wrapped, so 4294967295 becomes
    // 2147483647 instead of a negative value.
    params.temp = request.temperature.value_or(default_temperature);
    params.top_k =
        request.top_k ? static_cast<std::int32_t>(std::min<std::uint32_t>(*request.top_k, INT32_MAX)) : default_top_k;
    params.top_p = request.top_p.value_or(default_top_p);
    params.min_p = request.min_p.value_or(0.0f);
    params.min_keep = 1;
    params.penalty_present = request.presence_penalty.value_or(0.0f);
    params.penalty_freq = request.frequency_penalty.value_or(0.0f);
    params.penalty_repeat = request.repeat_penalty.value_or(1.0f);
    // Without a seed, params.seed keeps the default of common_params_sampling.
    if (request.seed) params.seed = fold_seed(*request.seed);
    // Penalties run first, then the three truncations, and temperature scales last.
    params.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P,
                       COMMON_SAMPLER_TYPE_MIN_P, COMMON_SAMPLER_TYPE_TEMPERATURE};
    const std::int32_t vocabulary = llama_vocab_n_tokens(vocab);
    for (const LogitBias& bias : request.logit_bias) {
        std::int64_t token = -1;
        // Text that does not parse as a number leaves token at -1, which the check below refuses.
        std::from_chars(bias.token.data(), bias.token.data() + bias.token.size(), token);
        // With a vocabulary of 32000, ids 0 to 31999 pass and 32000 is refused.
        if (token < 0 || token >= vocabulary) {
            return refused("logit_bias names token " + bias.token + ", beyond the vocabulary of " +
                           std::to_string(vocabulary) + " tokens");
        }
        params.logit_bias.push_back({static_cast<llama_token>(token), bias.bias});
    }
    add_grammar(*vocab, chat, params);
    try {
        // common_sampler_init can throw, for example when the grammar does not parse, which the
        // catch below turns into an error.
        common_sampler_ptr sampler(common_sampler_init(&model, params));
        if (!sampler) return fail("failed to create llama.cpp sampler");
        return RequestSampler(std::move(sampler));
    } catch (const std::exception& error) {
        // The grammar comes from the request's schemas; the bounds refuse
        // what the parser is known to, and this the rest.
        if (!chat.grammar.empty()) return refused(std::string("the request's grammar was refused: ") + error.what());
        return fail(std::string("failed to create llama.cpp sampler: ") + error.what());
    }
}

llama_token RequestSampler::sample(llama_context& context, int index)
{
    // The default index -1 reads the logits of the last token in the batch.
    return common_sampler_sample(sampler_.get(), &context, index);
}

cv_common::Status RequestSampler::accept(llama_token token)
{
    try {
        // The third argument also advances the grammar, not just the penalty history; an exception
        // means the grammar rejected the token.
        common_sampler_accept(sampler_.get(), token, true);
    } catch (const std::exception& error) {
        return fail(std::string("the grammar refused a token: ") + error.what());
    }
    return {};
}

}  // namespace cv_llama::llama_cpp

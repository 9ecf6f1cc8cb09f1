/*
 * Serves the embeddings endpoint. The body is decoded into a model name, the inputs, an optional
 * encoding format and an optional width, then checked against the input limit and for empty items.
 * The named library model's runtime is fetched and asked for one vector per input; both waits race
 * the client leaving, which ends the request with 499 and no body. Runtime failures become 400,
 * overload or 500 by their code, and the vectors are written as float arrays or base64 text, with
 * the prompt's token count as usage.
 */
#include "handlers/handlers.hpp"

#include "handlers/model_choice.hpp"
#include "http/api_error.hpp"
#include "policy/request_body.hpp"

#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"
#include "cv_common/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include <bit>
#include <fmt/format.h>

namespace cv_api::handlers {

namespace {

namespace json = cv_common::json;
using cv_llama::EmbeddingInput;

// `input` as the common embeddings API takes it: a text, texts, token ids or
// lists of token ids.
struct EmbeddingInputs {
    // One entry per input. A lone text, or a flat array of ids, gives a single item.
    std::vector<EmbeddingInput> items;
};

struct EmbeddingsRequest {
    std::string model;
    EmbeddingInputs input;
    std::optional<std::string> encoding_format;
    std::optional<std::uint32_t> dimensions;
};

// The first element decides the form. A number there makes the whole array one token list, so
// [1,2,3] gives one item of three ids. Otherwise each element is a text or its own id list, so
// ["a",[4,5]] gives two items. An empty array gives no items, and problem_of rejects that.
json::Status decode(const json::Value& value, const json::Path& path, EmbeddingInputs& out)
{
    constexpr std::string_view expected = "a string, an array of strings or an array of token ids";
    if (value.kind == json::Kind::string) {
        out.items.emplace_back(value.text);
        return {};
    }
    if (value.kind != json::Kind::array) return json::type_error(value, path, expected);
    if (!value.items.empty() && value.items.front().kind == json::Kind::number) {
        std::vector<std::uint32_t> ids;
        // Ids are read as unsigned 32-bit values and then stored as the std::int32_t lists the
        // runtime takes.
        if (auto status = json::decode(value, path, ids); !status) return status;
        out.items.emplace_back(std::vector<std::int32_t>(ids.begin(), ids.end()));
        return {};
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        const json::Value& item = value.items[i];
        if (item.kind == json::Kind::string) {
            out.items.emplace_back(item.text);
            continue;
        }
        std::vector<std::uint32_t> ids;
        // path.index(i) puts the failing element's position into the decode error's path.
        if (auto status = json::decode(item, path.index(i), ids); !status) return status;
        out.items.emplace_back(std::vector<std::int32_t>(ids.begin(), ids.end()));
    }
    return {};
}

// model and input must be present; encoding_format and dimensions stay empty when absent.
json::Status decode(const json::Value& value, const json::Path& path, EmbeddingsRequest& out)
{
    return json::decode_object(
        value, path, "struct EmbeddingsRequest",
        {json::required("model", out.model), json::required("input", out.input),
         json::optional("encoding_format", out.encoding_format), json::optional("dimensions", out.dimensions)});
}

// An empty text and an empty id list both count as empty, whichever one the variant holds.
bool empty_input(const EmbeddingInput& input)
{
    return std::visit([](const auto& held) { return held.empty(); }, input);
}

// The first rule the request breaks, or nothing.
std::optional<std::string> problem_of(const EmbeddingsRequest& request, std::int32_t max_inputs)
{
    // The count is checked before the items, and the first broken rule wins. With a limit of 2,
    // three texts give "input has 3 items, more than the 2 of CV_EMBED_MAX_INPUTS".
    if (request.input.items.empty()) return "input must not be empty";
    if (request.input.items.size() > static_cast<std::size_t>(max_inputs))
        return fmt::format("input has {} items, more than the {} of CV_EMBED_MAX_INPUTS", request.input.items.size(),
                           max_inputs);
    for (std::size_t i = 0; i < request.input.items.size(); ++i) {
        if (empty_input(request.input.items[i])) return fmt::format("input {} must not be empty", i);
    }
    // An absent format is allowed; embeddings_json then writes float arrays.
    if (request.encoding_format && *request.encoding_format != "float" && *request.encoding_format != "base64")
        return "encoding_format must be \"float\" or \"base64\"";
    return std::nullopt;
}

// The vector's float32 bytes, little-endian, in base64.
std::string base64_of(const std::vector<float>& vector)
{
    // The floats are encoded as they lie in memory. The build fails on a big-endian target rather
    // than sending bytes in the other order.
    static_assert(std::endian::native == std::endian::little);
    const std::size_t bytes = vector.size() * sizeof(float);
    // encoded_size is an upper bound and the resize keeps only what encode wrote. Four floats are
    // 16 bytes, which become 24 characters.
    std::string text(boost::beast::detail::base64::encoded_size(bytes), '\0');
    text.resize(boost::beast::detail::base64::encode(text.data(), vector.data(), bytes));
    return text;
}

std::string embeddings_json(const EmbeddingsRequest& request, const cv_llama::Embeddings& embeddings)
{
    // An absent optional never equals "base64", so a missing format means float arrays.
    const bool base64 = request.encoding_format == "base64";
    json::Writer out;
    out.begin_object().key("object").string("list").key("data").begin_array();
    for (std::size_t i = 0; i < embeddings.vectors.size(); ++i) {
        out.begin_object().key("object").string("embedding").key("index").number(static_cast<std::uint64_t>(i));
        out.key("embedding");
        if (base64) {
            out.string(base64_of(embeddings.vectors[i]));
        } else {
            out.begin_array();
            for (const float value : embeddings.vectors[i]) out.number(value);
            out.end_array();
        }
        out.end_object();
    }
    out.end_array().key("model").string(request.model);
    // Embedding generates no tokens, so the prompt count is also the total.
    const auto tokens = static_cast<std::uint64_t>(embeddings.prompt_tokens);
    out.key("usage").begin_object().key("prompt_tokens").number(tokens).key("total_tokens").number(tokens).end_object();
    out.end_object();
    return out.take();
}

Response invalid_request(std::string message)
{
    return api_error(http::status::bad_request, std::move(message), "invalid_request_error", "invalid_request");
}

}  // namespace

awaitable<Response> embeddings(const ApiState& state, Request& request)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto body = co_await read_json_body<EmbeddingsRequest>(request);
    if (!body) co_return invalid_json_body(body.error());
    const EmbeddingsRequest embedding = std::move(*body);
    if (auto problem = problem_of(embedding, state.settings.embed_max_inputs))
        co_return invalid_request(std::move(*problem));

    const auto model = co_await library_model_named(state, embedding.model);
    if (!model) co_return library_lookup_error(model.error());
    // The runtime wait races the client's departure; the operator cancels whichever side loses.
    // Index 1 means the client left first.
    auto runtime = co_await (state.models->runtime(*model) || request.client_gone());
    // 499 has no named status in the enum, so the number is cast.
    if (runtime.index() == 1) co_return empty_response(static_cast<http::status>(499));
    if (!std::get<0>(runtime)) co_return model_pool_error(std::get<0>(runtime).error());
    // The embedding runs under the same race, so a client that leaves mid-computation gets no
    // answer.
    auto outcome = co_await ((*std::get<0>(runtime))->embed(embedding.input.items) || request.client_gone());
    if (outcome.index() == 1) co_return empty_response(static_cast<http::status>(499));
    auto& computed = std::get<0>(outcome);
    if (!computed) {
        const cv_common::Error& error = computed.error();
        // Runtime codes choose the reply: context length exceeded and invalid_request are the
        // client's fault (400), overload has its own response, and anything else is a 500.
        if (error.code() == cv_llama::context_length_exceeded) {
            co_return api_error(http::status::bad_request, error.message(), "invalid_request_error",
                                cv_llama::context_length_exceeded);
        }
        if (error.code() == "invalid_request") co_return invalid_request(error.message());
        if (error.code() == cv_llama::overloaded) co_return overloaded_error(error.message());
        // Only unexpected failures are logged, keyed by request id so they can be matched to the
        // request.
        cv_common::log::emit(
            cv_common::log::Level::error, "cv_api", "embedding failed",
            {cv_common::log::text("request_id", request.request_id()), cv_common::log::text("error", error.message())});
        co_return api_error(http::status::internal_server_error, error.message(), "internal_error", "runtime_error");
    }
    // The width is the first vector's length, or 0 with no vectors. dimensions is only compared,
    // never applied, and only after the model has run. For example, 512 against a 768-wide model
    // gives 400 "dimensions 512 differs from the model's embedding length 768".
    const std::size_t width = computed->vectors.empty() ? 0 : computed->vectors.front().size();
    if (embedding.dimensions && *embedding.dimensions != width) {
        co_return invalid_request(
            fmt::format("dimensions {} differs from the model's embedding length {}", *embedding.dimensions, width));
    }
    co_return json_response(http::status::ok, embeddings_json(embedding, *computed));
}

}  // namespace cv_api::handlers

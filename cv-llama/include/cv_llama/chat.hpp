#pragma once

#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv_llama {

// A JSON value kept as its compact text, for the parts of a request that are
// handed on whole (a tool's parameter schema, a response schema).
struct JsonText {
    std::string text;
};

// One call the assistant made to a declared function.
struct ToolCall {
    struct Function {
        std::string name;
        // The arguments as the model wrote them: a JSON object in a string.
        std::string arguments;
    };
    std::string id;
    std::string type = "function";
    Function function;
};

// `content` may be absent (or null) only in an assistant message that makes
// tool calls; it is then empty.
struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<ToolCall> tool_calls = {};
    // A `tool` message answers this call.
    std::optional<std::string> tool_call_id = std::nullopt;
};

// A function the model may call.
struct ToolDeclaration {
    struct Function {
        std::string name;
        std::optional<std::string> description;
        // A JSON schema of the arguments; absent means any object.
        std::optional<JsonText> parameters;
    };
    std::string type;
    Function function;
};

// `"none"`, `"auto"` or `"required"` as sent, or `{"type":"function",
// "function":{"name":...}}` read as mode "function" with the name.
struct ToolChoice {
    std::string mode = "auto";
    std::string function;
};

// The shape the answer must take.
struct ResponseFormat {
    struct JsonSchema {
        std::string name;
        std::optional<JsonText> schema;
        std::optional<bool> strict;
    };
    std::string type;  // "text", "json_object" or "json_schema"
    std::optional<JsonSchema> json_schema;
};

// One token's logit shift, from `logit_bias` ({"token id": bias}).
struct LogitBias {
    std::string token;
    float bias = 0.0f;
};

// What a streamed answer carries besides its pieces.
struct StreamOptions {
    // A last chunk with the token counts.
    std::optional<bool> include_usage;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    // Read by the HTTP layer only, like `stream`.
    std::optional<StreamOptions> stream_options = std::nullopt;

    // Sampling controls beyond the temperature.
    std::optional<std::uint32_t> max_completion_tokens = std::nullopt;
    std::optional<float> top_p = std::nullopt;
    std::optional<std::uint32_t> top_k = std::nullopt;
    std::optional<float> min_p = std::nullopt;
    std::optional<float> presence_penalty = std::nullopt;
    std::optional<float> frequency_penalty = std::nullopt;
    std::optional<float> repeat_penalty = std::nullopt;
    std::optional<std::uint64_t> seed = std::nullopt;
    std::vector<LogitBias> logit_bias = {};
    // A string is read as a list of one.
    std::vector<std::string> stop = {};
    std::optional<std::uint32_t> n = std::nullopt;

    std::optional<ResponseFormat> response_format = std::nullopt;
    std::vector<ToolDeclaration> tools = {};
    std::optional<ToolChoice> tool_choice = std::nullopt;
    std::optional<bool> parallel_tool_calls = std::nullopt;

    // What bounds the answer: the smaller of max_tokens and max_completion_tokens.
    std::optional<std::uint32_t> token_budget() const;
};

// What the runtime says about itself and the loaded model.
struct RuntimeInfo {
    std::string runtime;
    std::string model_id;
    std::optional<std::string> model_path;
    std::string backend;
    bool ready = false;
};

cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path, JsonText& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ToolCall::Function& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path, ToolCall& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ChatMessage& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ToolDeclaration::Function& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ToolDeclaration& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path, ToolChoice& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ResponseFormat::JsonSchema& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ResponseFormat& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               StreamOptions& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ChatCompletionRequest& out);

// An answer's message: `content` null when it is empty and tool calls were made.
void write_json(cv_common::json::Writer& writer, const ChatMessage& message);
void write_json(cv_common::json::Writer& writer, const ToolCall& call);
void write_json(cv_common::json::Writer& writer, const RuntimeInfo& info);

}  // namespace cv_llama

/*
 * Decodes chat completion requests and their nested records from parsed JSON values, and writes
 * messages, tool calls and runtime info back as JSON. Each decode overload hands
 * json::decode_object a list of named fields, and the fields of a request lead to the overloads
 * below for its nested records. Two hand-made fields take a stop value that may be one string or a
 * list, and a map of token ids to logit biases. Values kept as raw JSON text are written back out
 * by a recursive writer. The writers emit keys in a fixed order, and a message that only calls
 * tools gets null content.
 */
#include "cv_llama/chat.hpp"

#include <algorithm>

namespace cv_llama {

namespace json = cv_common::json;

namespace {

// Writes a parsed value back out recursively, visiting array items and object members in their
// stored order. Numbers go out through raw as their original text, so their spelling is kept as it
// was read.
void write_value(json::Writer& writer, const json::Value& value)
{
    switch (value.kind) {
        case json::Kind::null:
            writer.null();
            break;
        case json::Kind::boolean:
            writer.boolean(value.boolean);
            break;
        case json::Kind::number:
            writer.raw(value.text);
            break;
        case json::Kind::string:
            writer.string(value.text);
            break;
        case json::Kind::array:
            writer.begin_array();
            for (const json::Value& item : value.items) write_value(writer, item);
            writer.end_array();
            break;
        case json::Kind::object:
            writer.begin_object();
            for (const json::Member& member : value.members) {
                writer.key(member.key);
                write_value(writer, member.value);
            }
            writer.end_object();
            break;
    }
}

// A string, or a list of strings.
json::Field string_or_strings(std::string_view key, std::vector<std::string>& out)
{
    // An optional field: null leaves out untouched. A single string becomes a one-element list, so
    // "stop":"END" gives {"END"}. Any other kind goes to the generic vector decode, which reports
    // its own type error.
    return {key, false, [&out](const json::Value& v, const json::Path& p) -> json::Status {
                if (v.kind == json::Kind::null) return {};
                if (v.kind != json::Kind::string) return json::decode(v, p, out);
                out.assign(1, v.text);
                return {};
            }};
}

json::Field logit_biases(std::string_view key, std::vector<LogitBias>& out)
{
    // Null leaves out as it was. Otherwise out is cleared, so the map replaces any earlier
    // entries.
    return {key, false, [&out](const json::Value& v, const json::Path& p) -> json::Status {
                if (v.kind == json::Kind::null) return {};
                if (v.kind != json::Kind::object) return json::type_error(v, p, "a map of token ids to biases");
                out.clear();
                for (const json::Member& member : v.members) {
                    // Each key is kept as text in the LogitBias, so {"42":-1.5} gives an entry
                    // built from "42" with bias -1.5. A bad value's error path names its key, and
                    // the first failure returns with out partly filled.
                    LogitBias& bias = out.emplace_back(LogitBias{member.key});
                    if (auto status = json::decode(member.value, p.field(member.key), bias.bias); !status)
                        return status;
                }
                return {};
            }};
}

}  // namespace

// When both limits are set the smaller one wins, so max_tokens 100 and max_completion_tokens 50
// give 50. Otherwise the result is whichever one is set, or nothing.
std::optional<std::uint32_t> ChatCompletionRequest::token_budget() const
{
    if (max_tokens && max_completion_tokens) return std::min(*max_tokens, *max_completion_tokens);
    return max_tokens ? max_tokens : max_completion_tokens;
}

// Accepts a value of any kind and keeps it as serialised text, so this decode never fails and has
// no use for the path.
json::Status decode(const json::Value& value, const json::Path&, JsonText& out)
{
    json::Writer writer;
    write_value(writer, value);
    out.text = writer.take();
    return {};
}

json::Status decode(const json::Value& value, const json::Path& path, ToolCall::Function& out)
{
    return json::decode_object(value, path, "struct Function",
                               {json::required("name", out.name), json::required("arguments", out.arguments)});
}

json::Status decode(const json::Value& value, const json::Path& path, ToolCall& out)
{
    return json::decode_object(
        value, path, "struct ToolCall",
        {json::optional("id", out.id), json::optional("type", out.type), json::required("function", out.function)});
}

json::Status decode(const json::Value& value, const json::Path& path, ChatMessage& out)
{
    // Content is read into a local optional so that a missing key can be told apart from an empty
    // string, which the rule below depends on.
    std::optional<std::string> content;
    auto status = json::decode_object(
        value, path, "struct ChatMessage",
        {json::required("role", out.role), json::optional("content", content),
         json::optional("tool_calls", out.tool_calls), json::optional("tool_call_id", out.tool_call_id)});
    if (!status) return status;
    // Only a message that calls tools may go without content.
    if (!content && out.tool_calls.empty()) return json::data_error(value, path, "missing field `content`");
    // A tool-calling message without content is stored as an empty string, which write_json turns
    // back into null.
    out.content = std::move(content).value_or("");
    return {};
}

json::Status decode(const json::Value& value, const json::Path& path, ToolDeclaration::Function& out)
{
    return json::decode_object(value, path, "struct Function",
                               {json::required("name", out.name), json::optional("description", out.description),
                                json::optional("parameters", out.parameters)});
}

json::Status decode(const json::Value& value, const json::Path& path, ToolDeclaration& out)
{
    return json::decode_object(value, path, "struct Tool",
                               {json::required("type", out.type), json::required("function", out.function)});
}

json::Status decode(const json::Value& value, const json::Path& path, ToolChoice& out)
{
    // A bare string such as "auto" is taken as the mode itself, with no function name.
    if (value.kind == json::Kind::string) {
        out.mode = value.text;
        return {};
    }
    struct Named {
        std::string name;
    } named;
    // A required field whose decoder reads only name from the nested function object. The name
    // lands in a local and is moved into out.function only after the whole object has decoded, so
    // a failure leaves out.function untouched.
    const auto name_field =
        json::Field{"function", true, [&named](const json::Value& v, const json::Path& p) {
                        return json::decode_object(v, p, "struct Function", {json::required("name", named.name)});
                    }};
    auto status = json::decode_object(value, path, "a tool choice", {json::required("type", out.mode), name_field});
    if (!status) return status;
    out.function = std::move(named.name);
    return {};
}

json::Status decode(const json::Value& value, const json::Path& path, ResponseFormat::JsonSchema& out)
{
    return json::decode_object(
        value, path, "struct JsonSchema",
        {json::optional("name", out.name), json::optional("schema", out.schema), json::optional("strict", out.strict)});
}

json::Status decode(const json::Value& value, const json::Path& path, ResponseFormat& out)
{
    return json::decode_object(value, path, "struct ResponseFormat",
                               {json::required("type", out.type), json::optional("json_schema", out.json_schema)});
}

json::Status decode(const json::Value& value, const json::Path& path, StreamOptions& out)
{
    return json::decode_object(value, path, "struct StreamOptions",
                               {json::optional("include_usage", out.include_usage)});
}

// The tests show that unlisted keys such as user are ignored and that a repeated key is refused.
// stop and logit_bias use the hand-made fields above instead of json::optional.
json::Status decode(const json::Value& value, const json::Path& path, ChatCompletionRequest& out)
{
    return json::decode_object(value, path, "struct ChatCompletionRequest",
                               {json::required("model", out.model),
                                json::required("messages", out.messages),
                                json::optional("temperature", out.temperature),
                                json::optional("max_tokens", out.max_tokens),
                                json::optional("stream", out.stream),
                                json::optional("stream_options", out.stream_options),
                                json::optional("max_completion_tokens", out.max_completion_tokens),
                                json::optional("top_p", out.top_p),
                                json::optional("top_k", out.top_k),
                                json::optional("min_p", out.min_p),
                                json::optional("presence_penalty", out.presence_penalty),
                                json::optional("frequency_penalty", out.frequency_penalty),
                                json::optional("repeat_penalty", out.repeat_penalty),
                                json::optional("seed", out.seed),
                                logit_biases("logit_bias", out.logit_bias),
                                string_or_strings("stop", out.stop),
                                json::optional("n", out.n),
                                json::optional("response_format", out.response_format),
                                json::optional("tools", out.tools),
                                json::optional("tool_choice", out.tool_choice),
                                json::optional("parallel_tool_calls", out.parallel_tool_calls)});
}

void write_json(json::Writer& writer, const ToolCall& call)
{
    // Writes id and type even when they are empty. arguments goes out as a JSON string, not as a
    // nested object.
    writer.begin_object().key("id").string(call.id).key("type").string(call.type);
    writer.key("function").begin_object();
    writer.key("name").string(call.function.name).key("arguments").string(call.function.arguments);
    writer.end_object().end_object();
}

void write_json(json::Writer& writer, const ChatMessage& message)
{
    writer.begin_object().key("role").string(message.role).key("content");
    // Content is null only when it is empty and tool calls exist, which mirrors the decode rule.
    // An empty message without tool calls writes "".
    if (message.content.empty() && !message.tool_calls.empty()) {
        writer.null();
    } else {
        writer.string(message.content);
    }
    // The tool_calls key is left out entirely when there are none.
    if (!message.tool_calls.empty()) {
        writer.key("tool_calls").begin_array();
        for (const ToolCall& call : message.tool_calls) write_json(writer, call);
        writer.end_array();
    }
    writer.end_object();
}

void write_json(json::Writer& writer, const RuntimeInfo& info)
{
    // model_path is written through optional_string, which, as the tests show, gives null when
    // there is no path.
    writer.begin_object()
        .key("runtime")
        .string(info.runtime)
        .key("model_id")
        .string(info.model_id)
        .key("model_path")
        .optional_string(info.model_path)
        .key("backend")
        .string(info.backend)
        .key("ready")
        .boolean(info.ready)
        .end_object();
}

}  // namespace cv_llama

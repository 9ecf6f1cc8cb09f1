#include "cv_llama/chat.hpp"

namespace cv_llama {

namespace json = cv_common::json;

json::Status decode(const json::Value& value, const json::Path& path, ChatMessage& out)
{
    return json::decode_object(value, path, "struct ChatMessage",
                               {json::required("role", out.role), json::required("content", out.content)});
}

json::Status decode(const json::Value& value, const json::Path& path, StreamOptions& out)
{
    return json::decode_object(value, path, "struct StreamOptions",
                               {json::optional("include_usage", out.include_usage)});
}

json::Status decode(const json::Value& value, const json::Path& path, ChatCompletionRequest& out)
{
    return json::decode_object(
        value, path, "struct ChatCompletionRequest",
        {json::required("model", out.model), json::required("messages", out.messages),
         json::optional("temperature", out.temperature), json::optional("max_tokens", out.max_tokens),
         json::optional("stream", out.stream), json::optional("stream_options", out.stream_options)});
}

void write_json(json::Writer& writer, const ChatMessage& message)
{
    writer.begin_object().key("role").string(message.role).key("content").string(message.content).end_object();
}

void write_json(json::Writer& writer, const RuntimeInfo& info)
{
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

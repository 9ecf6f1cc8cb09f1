#pragma once

#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv_llama {

struct ChatMessage {
    std::string role;
    std::string content;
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
};

// What the runtime says about itself and the loaded model.
struct RuntimeInfo {
    std::string runtime;
    std::string model_id;
    std::optional<std::string> model_path;
    std::string backend;
    bool ready = false;
};

cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ChatMessage& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               StreamOptions& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ChatCompletionRequest& out);

void write_json(cv_common::json::Writer& writer, const ChatMessage& message);
void write_json(cv_common::json::Writer& writer, const RuntimeInfo& info);

}  // namespace cv_llama

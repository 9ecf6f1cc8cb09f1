/*
 * Writes a loaded model's status and a model's details as JSON objects with a fixed key order.
 * context_ceiling is cast to a signed 64-bit number and sequences_busy to an unsigned one before
 * writing.
 */
#include "cv_llama/model_pool.hpp"

namespace cv_llama {

void write_json(cv_common::json::Writer& writer, const LoadedModel& model)
{
    writer.begin_object()
        .key("id")
        .string(model.id)
        .key("name")
        .string(model.name)
        .key("size_bytes")
        .number(model.size_bytes)
        .key("context_ceiling")
        .number(static_cast<std::int64_t>(model.context_ceiling))
        .key("sequences_busy")
        .number(static_cast<std::uint64_t>(model.sequences_busy))
        .key("last_used")
        .number(model.last_used)
        .key("unloads_at");
    // Without a scheduled unload the key is still written, with null, so every object carries the
    // same keys.
    if (model.unloads_at) {
        writer.number(*model.unloads_at);
    } else {
        writer.null();
    }
    writer.end_object();
}

void write_json(cv_common::json::Writer& writer, const ModelDetails& details)
{
    writer.begin_object()
        .key("architecture")
        .string(details.architecture)
        .key("parameters")
        .number(details.parameters)
        .key("quantization")
        .string(details.quantization)
        .key("context_length")
        .number(details.context_length)
        .key("chat_template")
        .boolean(details.chat_template)
        .end_object();
}

}  // namespace cv_llama

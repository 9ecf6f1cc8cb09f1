/*
 * Serializes download progress and running-download records to JSON, naming each transfer stage in
 * lower case; a RunningDownload flattens its progress fields into its own object instead of
 * nesting a progress object.
 */
#include "cv_models/download.hpp"

namespace cv_models {

std::string_view stage_name(ModelTransferStage stage)
{
    switch (stage) {
        case ModelTransferStage::preparing:
            return "preparing";
        case ModelTransferStage::transferring:
            return "transferring";
        case ModelTransferStage::finalizing:
            return "finalizing";
        case ModelTransferStage::complete:
            return "complete";
    }
    // Reached only for a value outside the four enumerators, for example one cast from an integer,
    // which then reads as "preparing".
    return "preparing";
}

void ModelTransferProgress::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("stage").string(stage_name(stage));
    out.key("bytes_transferred").number(bytes_transferred);
    // The key is written even when the size is unknown, with null as its value, so every progress
    // object has the same keys.
    out.key("total_bytes");
    if (total_bytes) {
        out.number(*total_bytes);
    } else {
        out.null();
    }
    out.end_object();
}

std::string ModelTransferProgress::to_json() const
{
    cv_common::json::Writer out;
    write_json(out);
    return out.take();
}

void RunningDownload::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("id").string(id);
    out.key("url").string(url);
    out.key("name").string(name);
    out.key("stage").string(stage_name(progress.stage));
    out.key("bytes_transferred").number(progress.bytes_transferred);
    out.key("total_bytes");
    if (progress.total_bytes) {
        out.number(*progress.total_bytes);
    } else {
        out.null();
    }
    out.key("started_at").string(started_at);
    out.end_object();
}

}  // namespace cv_models

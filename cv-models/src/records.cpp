/*
 * Converts model records to and from JSON. The writers produce a single entry, the manifest file
 * (indented, with default_model_id and models) and the library listing (compact, with object,
 * default_model_id and data). Every writer first checks that each path is valid UTF-8, and fails
 * before writing anything. Decoding uses the json library's tables of required and optional
 * fields. model_error builds the fixed-prefix messages reported by the lookups and file checks.
 */
#include "cv_models/records.hpp"

#include "cv_common/text.hpp"

namespace cv_models {

using cv_common::fail;
namespace json = cv_common::json;

namespace {

cv_common::Status check_path_text(const ManagedModel& model)
{
    // Only path is checked this way; the other strings are written without this test.
    if (!cv_common::is_valid_utf8(model.path)) return fail("path contains invalid UTF-8 characters");
    return {};
}

cv_common::Status check_path_texts(const std::vector<ManagedModel>& models)
{
    for (const auto& model : models) {
        // Stops at the first entry with a bad path, so one such entry fails the whole manifest or
        // listing.
        if (auto status = check_path_text(model); !status) return status;
    }
    return {};
}

void write_fields(json::Writer& out, const ManagedModel& model)
{
    out.begin_object();
    out.key("id").string(model.id);
    out.key("name").string(model.name);
    out.key("file_name").string(model.file_name);
    out.key("path").string(model.path);
    out.key("size_bytes").number(model.size_bytes);
    out.key("source_url").optional_string(model.source_url);
    out.key("format").string(model.format);
    out.key("created_at").string(model.created_at);
    out.key("updated_at").string(model.updated_at);
    out.end_object();
}

void write_models(json::Writer& out, const std::vector<ManagedModel>& models)
{
    out.begin_array();
    for (const auto& model : models) write_fields(out, model);
    out.end_array();
}

}  // namespace

// The check comes before any output, so a failure leaves the writer untouched.
Status ManagedModel::write_json(json::Writer& out) const
{
    if (auto status = check_path_text(*this); !status) return status;
    write_fields(out, *this);
    return {};
}

Result<std::string> ManagedModel::to_json() const
{
    json::Writer out;
    if (auto status = write_json(out); !status) return fail(status.error());
    return out.take();
}

Result<std::string> ModelManifest::to_file_text() const
{
    // The whole list is checked first, so no part of the document is produced for a bad entry.
    if (auto status = check_path_texts(models); !status) return fail(status.error());
    // Indented, since the manifest is meant to be edited by hand.
    json::Writer out(json::Writer::Style::indented);
    out.begin_object();
    out.key("default_model_id").optional_string(default_model_id);
    out.key("models");
    write_models(out, models);
    out.end_object();
    return out.take();
}

Result<ModelManifest> ModelManifest::from_file_text(std::string_view text)
{
    ModelManifest manifest;
    // Only the text of the json error is kept, as a plain error message.
    if (auto status = json::read_document(text, manifest); !status) return fail(status.error().text());
    return manifest;
}

Result<std::string> ModelLibrary::to_json() const
{
    // As with the manifest, one bad path fails the listing before any output.
    if (auto status = check_path_texts(data); !status) return fail(status.error());
    json::Writer out;
    out.begin_object();
    out.key("object").string(object);
    out.key("default_model_id").optional_string(default_model_id);
    out.key("data");
    write_models(out, data);
    out.end_object();
    return out.take();
}

json::Status decode(const json::Value& value, const json::Path& path, ManagedModel& out)
{
    // source_url may be absent; every other field must be present.
    return json::decode_object(value, path, "struct ManagedModel",
                               {
                                   json::required("id", out.id),
                                   json::required("name", out.name),
                                   json::required("file_name", out.file_name),
                                   json::required("path", out.path),
                                   json::required("size_bytes", out.size_bytes),
                                   json::optional("source_url", out.source_url),
                                   json::required("format", out.format),
                                   json::required("created_at", out.created_at),
                                   json::required("updated_at", out.updated_at),
                               });
}

json::Status decode(const json::Value& value, const json::Path& path, ModelManifest& out)
{
    // A manifest without default_model_id decodes with no default; models must be present.
    return json::decode_object(value, path, "struct ModelManifest",
                               {
                                   json::optional("default_model_id", out.default_model_id),
                                   json::required("models", out.models),
                               });
}

cv_common::Error model_error(ModelError kind, std::string_view subject)
{
    // Every ModelError case sets a prefix, and the subject (a path or a key) follows it unchanged,
    // as in "model not found: llama-3".
    const char* frame = "";
    switch (kind) {
        case ModelError::not_found:
            frame = "model path does not exist: ";
            break;
        case ModelError::not_file:
            frame = "model path is not a file: ";
            break;
        case ModelError::invalid_extension:
            frame = "model file must use .gguf extension: ";
            break;
        case ModelError::unknown_model:
            frame = "model not found: ";
            break;
    }
    return cv_common::Error(frame + std::string(subject));
}

}  // namespace cv_models

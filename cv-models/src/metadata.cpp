/*
 * Describes and checks single model files. check_model_file requires an existing regular file
 * whose extension is .gguf in any ASCII case. validate_gguf also opens the file and reads its GGUF
 * header, while active_model_with_id rates a path by the cheaper check alone. ModelMetadata writes
 * itself as a flat JSON object with its status as text.
 */
#include "cv_models/metadata.hpp"

#include "cv_common/text.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/records.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace cv_models {

namespace {

const char* status_text(ModelStatus status)
{
    switch (status) {
        case ModelStatus::missing:
            return "missing";
        case ModelStatus::valid:
            return "valid";
        case ModelStatus::invalid:
            return "invalid";
    }
    // Reached only for a value outside the enum's named cases, which is reported as invalid.
    return "invalid";
}

bool has_gguf_extension(const std::filesystem::path& path)
{
    // extension() keeps the dot and is empty for names like ".gguf".
    std::string extension = path.filename().extension().string();
    // Non-UTF-8 extensions are refused, and only ASCII letters are folded, so "model.GGUF" passes.
    if (extension.empty() || !cv_common::is_valid_utf8(extension)) return false;
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension == ".gguf";
}

}  // namespace

void ModelMetadata::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("id").string(id);
    out.key("object").string(object);
    out.key("owned_by").string(owned_by);
    out.key("path").optional_string(path);
    out.key("format").string(format);
    out.key("status").string(status_text(status));
    out.end_object();
}

std::string ModelMetadata::to_json() const
{
    cv_common::json::Writer out;
    write_json(out);
    return out.take();
}

cv_common::Status check_model_file(const std::filesystem::path& path)
{
    // The system reads a path only up to a NUL, so such a path would name
    // another file than the one checked here.
    if (path.native().find('\0') != std::string::npos)
        return cv_common::fail("model path must not contain a NUL character");
    struct stat info {};
    // Any stat failure, not only a missing file, is reported as not found. stat follows symlinks,
    // so a link to a regular file passes.
    if (::stat(path.c_str(), &info) != 0) return cv_common::fail(model_error(ModelError::not_found, path.string()));
    if (!S_ISREG(info.st_mode)) return cv_common::fail(model_error(ModelError::not_file, path.string()));
    if (!has_gguf_extension(path)) return cv_common::fail(model_error(ModelError::invalid_extension, path.string()));
    return {};
}

cv_common::Result<ModelMetadata> validate_gguf(const std::filesystem::path& path)
{
    if (auto opened = open_model_file(path); !opened) return cv_common::fail(opened.error());
    // Every file that passes gets the fixed id "local-gguf"; the header is read only as a check,
    // and nothing from it is kept here.
    return ModelMetadata{.id = "local-gguf", .path = path.string(), .status = ModelStatus::valid};
}

ModelMetadata active_model_with_id(std::string id, std::optional<std::string> path)
{
    ModelMetadata metadata{.id = std::move(id), .path = std::move(path)};
    // Without a path, the status stays at the struct's default.
    if (metadata.path) metadata.status = check_model_file(*metadata.path) ? ModelStatus::valid : ModelStatus::invalid;
    return metadata;
}

}  // namespace cv_models

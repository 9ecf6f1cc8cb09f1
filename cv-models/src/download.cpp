#include "cv_models/download.hpp"

#include "cv_common/file_descriptor.hpp"
#include "cv_common/files.hpp"
#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/names.hpp"
#include "cv_models/registry.hpp"
#include "http_get.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

// The file a download writes into, named after the id it reserves.
struct TemporaryDownload {
    std::string id;
    std::filesystem::path path;
    std::unique_ptr<cv_common::FileDescriptor> file;
};

// Opens "<id>.download.gguf" for this download alone. The download holds an
// exclusive lock on it until its entry is registered, so a file left by a
// failed download is truncated and reused, while one that a running download
// still writes makes this one take another id.
cv_common::Result<TemporaryDownload> open_temporary_file(const std::filesystem::path& dir, std::string id)
{
    for (;;) {
        auto path = dir / (id + ".download.gguf");
        auto file = std::make_unique<cv_common::FileDescriptor>(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (file->get() < 0) return fail(os_error(errno));
        if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) {
            if (::ftruncate(file->get(), 0) != 0) return fail(os_error(errno));
            return TemporaryDownload{std::move(id), std::move(path), std::move(file)};
        }
        if (errno != EWOULDBLOCK) return fail(os_error(errno));
        id += "-" + cv_common::random_hex();
    }
}

bool has_id(const ModelManifest& manifest, std::string_view id)
{
    return std::ranges::find(manifest.models, id, &ManagedModel::id) != manifest.models.end();
}

}  // namespace

std::string_view stage_name(ModelTransferStage stage)
{
    switch (stage) {
    case ModelTransferStage::preparing: return "preparing";
    case ModelTransferStage::transferring: return "transferring";
    case ModelTransferStage::finalizing: return "finalizing";
    case ModelTransferStage::complete: return "complete";
    }
    return "preparing";
}

void ModelTransferProgress::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("stage").string(stage_name(stage));
    out.key("bytes_transferred").number(bytes_transferred);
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

Result<ManagedModel> ModelRegistry::download_model(std::string_view url, const std::optional<std::string>& name,
                                                   bool set_default, const TransferProgress& progress)
{
    if (auto created = cv_config::create_dir_all(models_dir_); !created) return fail(created.error());
    progress({.stage = ModelTransferStage::preparing});

    const std::string display_name = normalized_download_name(name, url);
    std::optional<TemporaryDownload> temporary;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t written = 0;
    auto fetched = http_get(url, {
        .on_head =
            [&](std::optional<std::uint64_t> declared) -> Status {
                total_bytes = declared;
                // The manifest is read before the body so that a broken library
                // fails the download before the transfer; the entry itself is
                // made against a fresh read once the file is complete.
                auto manifest = load_manifest();
                if (!manifest) return fail(manifest.error());
                auto opened = open_temporary_file(models_dir_, unique_model_id(*manifest, display_name));
                if (!opened) return fail(opened.error());
                temporary = std::move(*opened);
                return {};
            },
        .on_chunk =
            [&](std::string_view chunk) -> Status {
                if (auto stored = cv_common::write_all(temporary->file->get(), chunk); !stored) return stored;
                written += chunk.size();
                progress({.stage = ModelTransferStage::transferring, .bytes_transferred = written, .total_bytes = total_bytes});
                return {};
            },
    });
    // A failed download takes its partial file with it (while still holding
    // its lock): a full disk must not stay full of a model nobody can use.
    std::filesystem::path stored;
    const auto discard = [&](cv_common::Error error) -> Result<ManagedModel> {
        if (temporary) ::unlink((stored.empty() ? temporary->path : stored).c_str());
        return fail(std::move(error));
    };
    if (!fetched) return discard(fetched.error());

    if (::fsync(temporary->file->get()) != 0) return discard(os_error(errno));
    progress({.stage = ModelTransferStage::finalizing, .bytes_transferred = written, .total_bytes = total_bytes});
    if (auto valid = validate_gguf(temporary->path); !valid) return discard(valid.error());

    // Names are settled against the library as it is now: an import or another
    // download may have taken the id or the file name during the transfer.
    // The temporary file stays locked until it has its final name.
    auto registered = update_manifest([&](ModelManifest& manifest) -> Result<ManagedModel> {
        ManagedModel model;
        model.name = display_name;
        model.id = has_id(manifest, temporary->id) ? unique_model_id(manifest, display_name) : temporary->id;
        auto file_name = move_to_free_name(models_dir_, temporary->path, unique_download_file_name(manifest, model.id, url));
        if (!file_name) return fail(file_name.error());
        model.file_name = std::move(*file_name);
        stored = models_dir_ / model.file_name;
        model.path = stored.string();
        model.size_bytes = written;
        model.source_url = std::string(url);
        model.created_at = cv_common::timestamp_now();
        model.updated_at = model.created_at;

        manifest.models.push_back(model);
        if (set_default || !manifest.default_model_id) manifest.default_model_id = model.id;
        return model;
    });
    if (!registered) return discard(registered.error());
    progress({.stage = ModelTransferStage::complete, .bytes_transferred = written, .total_bytes = total_bytes});
    return registered;
}

}  // namespace cv_models

/*
 * Enters a finished download in the manifest inside store.update. It keeps the reserved id unless
 * an entry already uses it, moves the file to a free name and makes the model the default when
 * asked or when no default exists.
 */
#include "download/registration.hpp"

#include "cv_common/time_text.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/names.hpp"

#include <algorithm>

namespace cv_models {

namespace {

bool has_id(const ModelManifest& manifest, std::string_view id)
{
    return std::ranges::find(manifest.models, id, &ManagedModel::id) != manifest.models.end();
}

}  // namespace

Result<ManagedModel> register_download(ManifestStore& store, const FinishedDownload& finished)
{
    return store.update([&](ModelManifest& manifest) -> Result<ManagedModel> {
        ManagedModel model;
        model.name = finished.name;
        model.id =
            has_id(manifest, finished.reserved_id) ? unique_model_id(manifest, finished.name) : finished.reserved_id;
        auto file_name = move_to_free_name(store.models_dir(), finished.file,
                                           unique_download_file_name(manifest, model.id, finished.url));
        // A failed move returns before the new entry is pushed.
        if (!file_name) return cv_common::fail(file_name.error());
        model.file_name = std::move(*file_name);
        model.path = (store.models_dir() / model.file_name).string();
        model.size_bytes = finished.size_bytes;
        model.source_url = finished.url;
        model.created_at = cv_common::timestamp_now();
        model.updated_at = model.created_at;

        manifest.models.push_back(model);
        // With no default yet, the new model becomes the default even without set_default.
        if (finished.set_default || !manifest.default_model_id) manifest.default_model_id = model.id;
        return model;
    });
}

}  // namespace cv_models

/*
 * Keeps the model list in models.json inside the models folder. load reads it, drops entries whose
 * file name is not plain or whose file is gone, and repairs the default id to match what is left.
 * save creates the folder if needed and replaces the file whole with an atomic write. lock_changes
 * serializes changes, first with an in-process mutex and then with an exclusive flock on a lock
 * file beside the manifest, and the returned ChangeLock holds both.
 */
#include "cv_models/manifest_store.hpp"

#include "cv_common/files.hpp"
#include "cv_models/model_files.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

namespace cv_models {

using cv_common::fail;

namespace {

// The manifest is hand-editable; anything but one plain name could point a
// removal at a file outside the models folder.
bool is_plain_file_name(std::string_view name)
{
    // Rejects the empty name, ".", "..", and any name with a slash or a NUL, so that models_dir_ /
    // name names an entry directly inside the models folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// manifest_path_ is built from the member models_dir_, not from the parameter, which has already
// been moved from; this relies on models_dir_ being declared before manifest_path_.
ManifestStore::ManifestStore(std::filesystem::path models_dir)
    : models_dir_(std::move(models_dir)), manifest_path_(models_dir_ / "models.json")
{
}

Result<ModelManifest> ManifestStore::load() const
{
    // No manifest (most often: nothing imported yet) is an empty library.
    if (!file_present(manifest_path_)) return ModelManifest{};
    auto text = cv_common::read_file(manifest_path_);
    if (!text) return fail(text.error());
    auto manifest = ModelManifest::from_file_text(*text);
    // A parse error is passed on. load never rewrites the file, so the entries dropped below are
    // missing only from what is returned.
    if (!manifest) return manifest;

    std::vector<ManagedModel> present;
    present.reserve(manifest->models.size());
    for (auto& model : manifest->models) {
        // The path stored in the file is ignored and rebuilt from the folder and the file name.
        if (!is_plain_file_name(model.file_name)) continue;
        model.path = (models_dir_ / model.file_name).string();
        if (file_present(model.path)) present.push_back(std::move(model));
    }
    manifest->models = std::move(present);

    auto& default_id = manifest->default_model_id;
    // A default that names a dropped or unknown entry moves to the first remaining entry, or to
    // none when the list is empty; a missing default stays missing.
    if (default_id && std::ranges::find(manifest->models, *default_id, &ManagedModel::id) == manifest->models.end()) {
        default_id = manifest->models.empty() ? std::nullopt : std::optional(manifest->models.front().id);
    }
    return manifest;
}

Status ManifestStore::save(const ModelManifest& manifest) const
{
    if (auto created = cv_common::create_dir_all(models_dir_); !created) return created;
    auto text = manifest.to_file_text();
    if (!text) return fail(text.error());
    return cv_common::write_file_atomically(manifest_path_, *text, 0644);
}

Result<ManifestStore::ChangeLock> ManifestStore::lock_changes()
{
    // Taken before the file lock, so threads of this process queue on the mutex and at most one of
    // them waits on flock.
    std::unique_lock in_process(changes_);
    if (auto created = cv_common::create_dir_all(models_dir_); !created) return fail(created.error());
    const auto lock_path = models_dir_ / "models.json.lock";
    cv_common::FileDescriptor file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0) return fail(cv_common::os_error(errno));
    // The wait is retried when a signal interrupts it; any other error fails.
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(cv_common::os_error(errno));
    }
    // Both the mutex lock and the descriptor move into the ChangeLock, which the caller keeps
    // while it changes the manifest.
    return ChangeLock{std::move(in_process), std::move(file)};
}

}  // namespace cv_models

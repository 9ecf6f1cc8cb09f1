#include "cv_models/registry.hpp"

#include "cv_common/files.hpp"
#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/names.hpp"
#include "partial_download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cv_models {

using cv_common::fail;

namespace {

// The manifest is hand-editable; anything but one plain name could point a
// removal at a file outside the models folder.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool metadata_readable(const std::filesystem::path& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

auto find_model(ModelManifest& manifest, std::string_view id)
{
    return std::ranges::find(manifest.models, id, &ManagedModel::id);
}

}  // namespace

Result<ModelManifest> ModelRegistry::load_manifest() const
{
    // No manifest (most often: nothing imported yet) is an empty library.
    if (!metadata_readable(manifest_path_)) return ModelManifest{};
    auto text = cv_common::read_file(manifest_path_);
    if (!text) return fail(text.error());
    auto manifest = ModelManifest::from_file_text(*text);
    if (!manifest) return manifest;

    std::vector<ManagedModel> present;
    present.reserve(manifest->models.size());
    for (auto& model : manifest->models) {
        if (!is_plain_file_name(model.file_name)) continue;
        model.path = (models_dir_ / model.file_name).string();
        if (metadata_readable(model.path)) present.push_back(std::move(model));
    }
    manifest->models = std::move(present);

    auto& default_id = manifest->default_model_id;
    if (default_id && find_model(*manifest, *default_id) == manifest->models.end()) {
        default_id = manifest->models.empty() ? std::nullopt : std::optional(manifest->models.front().id);
    }
    return manifest;
}

Status ModelRegistry::save_manifest(const ModelManifest& manifest) const
{
    if (auto created = cv_config::create_dir_all(models_dir_); !created) return created;
    auto text = manifest.to_file_text();
    if (!text) return fail(text.error());
    return cv_common::write_file_atomically(manifest_path_, *text, 0644);
}

Result<ModelLibrary> ModelRegistry::list() const
{
    auto manifest = load_manifest();
    if (!manifest) return fail(manifest.error());
    return ModelLibrary{.default_model_id = std::move(manifest->default_model_id), .data = std::move(manifest->models)};
}

Result<std::optional<ManagedModel>> ModelRegistry::default_model() const
{
    auto manifest = load_manifest();
    if (!manifest) return fail(manifest.error());
    return default_entry(*manifest);
}

Result<ManagedModel> ModelRegistry::import_model(const std::filesystem::path& source,
                                                 const std::optional<std::string>& name, bool set_default)
{
    auto opened = open_model_file(source);
    if (!opened) return fail(opened.error());
    if (auto created = cv_config::create_dir_all(models_dir_); !created) return fail(created.error());

    // The copy runs outside the lock under a name of its own; the entry's
    // names are chosen, and the file given one of them, under the lock.
    const auto staged = models_dir_ / (".import-" + cv_common::random_hex() + ".partial");
    auto copy = copy_file_synced(opened->file.get(), staged);
    if (!copy) return fail(copy.error());

    std::filesystem::path stored = staged;
    auto add = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        ManagedModel model;
        model.name = normalized_name(name, source);
        model.id = unique_model_id(manifest, model.name);
        auto file_name = move_to_free_name(models_dir_, staged, unique_file_name(manifest, model.id, source));
        if (!file_name) return fail(file_name.error());
        model.file_name = std::move(*file_name);
        stored = models_dir_ / model.file_name;
        model.path = stored.string();
        model.size_bytes = opened->size_bytes;
        model.created_at = cv_common::timestamp_now();
        model.updated_at = model.created_at;

        manifest.models.push_back(model);
        if (set_default || !manifest.default_model_id) manifest.default_model_id = model.id;
        return model;
    };
    auto lock = lock_changes();
    if (!lock) {
        ::unlink(staged.c_str());
        return fail(lock.error());
    }
    std::optional<DefaultChange> new_default;
    auto imported = update_manifest_locked(add, new_default);
    if (!imported) {
        // No entry names the copy, so nothing is lost by removing it.
        ::unlink(stored.c_str());
        return imported;
    }
    if (auto heard = announce(new_default); !heard) return fail(heard.error());
    return imported;
}

Result<ManagedModel> ModelRegistry::rename_model(std::string_view id, std::string_view name)
{
    return update_manifest([&](ModelManifest& manifest) -> Result<ManagedModel> {
        const auto now = cv_common::timestamp_now();
        const auto model = find_model(manifest, id);
        if (model == manifest.models.end()) return fail(model_error(ModelError::unknown_model, id));
        model->name = clean_name(name);
        model->updated_at = now;
        return *model;
    });
}

Result<ManagedModel> ModelRegistry::remove_model(std::string_view id, bool delete_file)
{
    // The file goes under the same lock, so that no import can take its name
    // between the save and the deletion.
    auto lock = lock_changes();
    if (!lock) return fail(lock.error());
    auto take_out = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        const auto model = find_model(manifest, id);
        if (model == manifest.models.end()) return fail(model_error(ModelError::unknown_model, id));
        ManagedModel removed = std::move(*model);
        manifest.models.erase(model);
        if (manifest.default_model_id == removed.id) {
            manifest.default_model_id =
                manifest.models.empty() ? std::nullopt : std::optional(manifest.models.front().id);
        }
        return removed;
    };
    std::optional<DefaultChange> new_default;
    auto removed = update_manifest_locked(take_out, new_default);
    if (!removed) return removed;
    if (auto heard = announce(new_default); !heard) return fail(heard.error());
    if (!delete_file) return removed;
    if (metadata_readable(removed->path) && ::unlink(removed->path.c_str()) != 0) return fail(cv_common::os_error(errno));
    return removed;
}

Result<ManagedModel> ModelRegistry::set_default_model(std::string_view id)
{
    auto lock = lock_changes();
    if (!lock) return fail(lock.error());
    auto choose = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        const auto model = find_model(manifest, id);
        if (model == manifest.models.end()) return fail(model_error(ModelError::unknown_model, id));
        manifest.default_model_id = model->id;
        return *model;
    };
    // Asked for again, the default is announced again: what is served may
    // have come from elsewhere.
    std::optional<DefaultChange> new_default;
    auto model = update_manifest_locked(choose, new_default, true);
    if (!model) return model;
    if (auto heard = announce(new_default); !heard) return fail(heard.error());
    return model;
}

std::optional<ManagedModel> ModelRegistry::default_entry(const ModelManifest& manifest)
{
    if (!manifest.default_model_id) return std::nullopt;
    const auto model = std::ranges::find(manifest.models, *manifest.default_model_id, &ManagedModel::id);
    if (model == manifest.models.end()) return std::nullopt;
    return *model;
}

Status ModelRegistry::announce(const std::optional<DefaultChange>& new_default) const
{
    if (!new_default || !default_changed_) return {};
    return default_changed_(new_default->model);
}

Result<ModelRegistry::ChangeLock> ModelRegistry::lock_changes()
{
    std::unique_lock in_process(changes_);
    if (auto created = cv_config::create_dir_all(models_dir_); !created) return fail(created.error());
    const auto lock_path = models_dir_ / "models.json.lock";
    cv_common::FileDescriptor file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0) return fail(cv_common::os_error(errno));
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(cv_common::os_error(errno));
    }
    return ChangeLock{std::move(in_process), std::move(file)};
}

Result<std::size_t> ModelRegistry::remove_leftovers()
{
    auto lock = lock_changes();
    if (!lock) return fail(lock.error());
    std::error_code error;
    std::filesystem::directory_iterator entries(models_dir_, error);
    if (error) return fail(cv_common::os_error(error.value()));
    std::size_t removed = 0;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // A download file with its record can still be resumed; it goes with
        // the stale ones after a day.
        const bool resumable =
            name.ends_with(".download.gguf") && std::filesystem::exists(PartialDownload{entries->path()}.record_path());
        const bool leftover = (name.starts_with(".import-") && name.ends_with(".partial")) ||
                              name.find(".json.tmp-") != std::string::npos || (name.ends_with(".download.gguf") && !resumable);
        if (!leftover) continue;
        // A running import or download holds its file locked; this waits for no one.
        cv_common::FileDescriptor file(::open(entries->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::unlink(entries->path().c_str()) == 0) ++removed;
    }
    if (error) return fail(cv_common::os_error(error.value()));
    return removed;
}

}  // namespace cv_models

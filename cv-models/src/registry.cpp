/*
 * ModelRegistry fronts a models folder. It lists, imports, renames and removes models and chooses
 * the default through a shared ManifestStore, and hands downloads to a RunningDownloads created on
 * first use. import_model and remove_model take the change lock themselves, so their file
 * operations happen under the same lock as the manifest change, and then announce any change of
 * default. remove_leftovers clears staged imports and orphaned download files that no one holds
 * locked.
 */
#include "cv_models/registry.hpp"

#include "cv_common/files.hpp"
#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/names.hpp"
#include "download/partial_download.hpp"
#include "download/running_downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cv_models {

using cv_common::fail;

namespace {

// The entry `key` means, by the library's one lookup.
Result<std::vector<ManagedModel>::iterator> entry_of(ModelManifest& manifest, std::string_view key)
{
    // find_model's index becomes an iterator into the same vector, valid only until that vector
    // changes.
    auto index = find_model(manifest.models, key);
    if (!index) return std::unexpected(index.error());
    return manifest.models.begin() + static_cast<std::ptrdiff_t>(*index);
}

}  // namespace

ModelRegistry::ModelRegistry(std::filesystem::path models_dir, DownloadSettings download_settings)
    : store_(std::make_shared<ManifestStore>(std::move(models_dir))), download_settings_(download_settings)
{
}

ModelRegistry::~ModelRegistry() = default;

const Result<std::shared_ptr<RunningDownloads>>& ModelRegistry::downloads()
{
    // Runs once, on the first call from any method. A creation error is kept and returned on every
    // later call, with no retry.
    std::call_once(downloads_started_, [this] {
        downloads_ = RunningDownloads::create(store_, download_settings_, blocking_work_, model_check_);
    });
    return downloads_;
}

std::string ModelRegistry::download_model(DownloadRequest request, TransferProgress progress, DownloadDone done)
{
    const auto& downloads = this->downloads();
    if (!downloads) {
        // done gets the error before this returns, and the caller still receives a fresh "dl_" id.
        done(fail("downloads cannot start: " + downloads.error().message()));
        return "dl_" + cv_common::random_hex();
    }
    return (*downloads)->start(std::move(request), std::move(progress), std::move(done));
}

std::optional<std::string> ModelRegistry::attach_download(const DownloadRequest& request, TransferProgress progress,
                                                          DownloadDone done)
{
    const auto& downloads = this->downloads();
    // When downloads could not be set up, nothing is attached and done is not called.
    if (!downloads) return std::nullopt;
    return (*downloads)->attach(request, std::move(progress), std::move(done));
}

std::vector<RunningDownload> ModelRegistry::running_downloads()
{
    const auto& downloads = this->downloads();
    // Here and in cancel_download, a setup error shows up as an empty result, not as an error.
    return downloads ? (*downloads)->list() : std::vector<RunningDownload>{};
}

std::optional<RunningDownload> ModelRegistry::cancel_download(std::string_view id)
{
    const auto& downloads = this->downloads();
    return downloads ? (*downloads)->cancel(id) : std::nullopt;
}

void ModelRegistry::remove_stale_partial_downloads(std::chrono::hours max_age)
{
    // Works on the files in the folder alone and does not need RunningDownloads.
    cv_models::remove_stale_partial_downloads(models_dir(), max_age);
}

Result<ModelLibrary> ModelRegistry::list() const
{
    auto manifest = load_manifest();
    if (!manifest) return fail(manifest.error());
    // load has already dropped entries whose file is gone, so the listing shows only models that
    // are present.
    return ModelLibrary{.default_model_id = std::move(manifest->default_model_id), .data = std::move(manifest->models)};
}

Result<std::optional<ManagedModel>> ModelRegistry::default_model() const
{
    auto manifest = load_manifest();
    if (!manifest) return fail(manifest.error());
    return ManifestStore::default_entry(*manifest);
}

Result<ManagedModel> ModelRegistry::import_model(const std::filesystem::path& source,
                                                 const std::optional<std::string>& name, bool set_default)
{
    // Opening checks the source's name, type and GGUF header before anything is copied. The size
    // recorded later is the one seen here.
    auto opened = open_model_file(source);
    if (!opened) return fail(opened.error());
    if (auto created = cv_common::create_dir_all(models_dir()); !created) return fail(created.error());

    // The copy runs outside the lock under a name of its own; the entry's
    // names are chosen, and the file given one of them, under the lock.
    const auto staged = models_dir() / (".import-" + cv_common::random_hex() + ".partial");
    // copy_file_synced holds an exclusive flock on the staged file, so remove_leftovers skips it
    // while copy stays open until this returns. On a failed copy, copy_file_synced removes the
    // staged file itself.
    auto copy = copy_file_synced(opened->file.get(), staged);
    if (!copy) return fail(copy.error());
    // The copy is checked, not the source, which may change meanwhile.
    if (model_check_) {
        if (auto checked = model_check_(staged); !checked) {
            ::unlink(staged.c_str());
            return fail(checked.error());
        }
    }

    // stored follows the file's current name. It is the staged name until the rename inside add
    // succeeds, so the cleanup below unlinks whichever name exists.
    std::filesystem::path stored = staged;
    auto add = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        ManagedModel model;
        model.name = normalized_name(name, source);
        // The id comes from the display name, not from the file; for example, "Llama 3" gives
        // "llama-3" unless that id is taken.
        model.id = unique_model_id(manifest, model.name);
        // The name is first chosen against the manifest; the rename then adds a random suffix if a
        // file of that name already sits in the folder.
        auto file_name = move_to_free_name(models_dir(), staged, unique_file_name(manifest, model.id, source));
        if (!file_name) return fail(file_name.error());
        model.file_name = std::move(*file_name);
        stored = models_dir() / model.file_name;
        model.path = stored.string();
        model.size_bytes = opened->size_bytes;
        model.created_at = cv_common::timestamp_now();
        model.updated_at = model.created_at;

        manifest.models.push_back(model);
        // The first model imported into a library with no default becomes the default even without
        // set_default.
        if (set_default || !manifest.default_model_id) manifest.default_model_id = model.id;
        return model;
    };
    // The lock is taken only after the long copy, so the copy does not hold up other changes.
    auto lock = store_->lock_changes();
    if (!lock) {
        ::unlink(staged.c_str());
        return fail(lock.error());
    }
    std::optional<ManifestStore::DefaultChange> new_default;
    auto imported = store_->update_locked(add, new_default);
    if (!imported) {
        // No entry names the copy, so nothing is lost by removing it.
        ::unlink(stored.c_str());
        return imported;
    }
    // A failed announcement is returned even though the entry and its file are already in place.
    if (auto heard = store_->announce(new_default); !heard) return fail(heard.error());
    return imported;
}

Result<ManagedModel> ModelRegistry::rename_model(std::string_view id, std::string_view name)
{
    return store_->update([&](ModelManifest& manifest) -> Result<ManagedModel> {
        const auto now = cv_common::timestamp_now();
        auto found = entry_of(manifest, id);
        if (!found) return std::unexpected(found.error());
        const auto model = *found;
        // Only name and updated_at change; id and file name stay, and an empty name becomes
        // "Untitled Model".
        model->name = clean_name(name);
        model->updated_at = now;
        return *model;
    });
}

Result<ManagedModel> ModelRegistry::remove_model(std::string_view id, bool delete_file)
{
    // The file goes under the same lock, so that no import can take its name
    // between the save and the deletion.
    auto lock = store_->lock_changes();
    if (!lock) return fail(lock.error());
    auto take_out = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        auto found = entry_of(manifest, id);
        if (!found) return std::unexpected(found.error());
        const auto model = *found;
        // The entry is moved out before erase, since erasing invalidates the iterator, and it is
        // returned so that its path is still known.
        ManagedModel removed = std::move(*model);
        manifest.models.erase(model);
        // Removing the default passes it to the first remaining entry, or to none when the list is
        // empty.
        if (manifest.default_model_id == removed.id) {
            manifest.default_model_id =
                manifest.models.empty() ? std::nullopt : std::optional(manifest.models.front().id);
        }
        return removed;
    };
    std::optional<ManifestStore::DefaultChange> new_default;
    auto removed = store_->update_locked(take_out, new_default);
    if (!removed) return removed;
    if (auto heard = store_->announce(new_default); !heard) return fail(heard.error());
    if (!delete_file) return removed;
    // A file that is already gone counts as deleted. An unlink failure is reported after the entry
    // is already out of the manifest.
    if (file_present(removed->path) && ::unlink(removed->path.c_str()) != 0) return fail(cv_common::os_error(errno));
    return removed;
}

Result<ManagedModel> ModelRegistry::set_default_model(std::string_view id)
{
    auto choose = [&](ModelManifest& manifest) -> Result<ManagedModel> {
        auto found = entry_of(manifest, id);
        if (!found) return std::unexpected(found.error());
        const auto model = *found;
        manifest.default_model_id = model->id;
        return *model;
    };
    // Asked for again, the default is announced again: what is served may
    // have come from elsewhere.
    return store_->update(choose, true);
}

Result<std::size_t> ModelRegistry::remove_leftovers()
{
    // Runs under the change lock, like import_model and remove_model.
    auto lock = store_->lock_changes();
    if (!lock) return fail(lock.error());
    std::error_code error;
    std::filesystem::directory_iterator entries(models_dir(), error);
    if (error) return fail(cv_common::os_error(error.value()));
    std::size_t removed = 0;
    // Increment errors do not throw; they are checked after the loop.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // A download file with its record can still be resumed; it goes with
        // the stale ones after a day.
        const bool resumable =
            name.ends_with(".download.gguf") && std::filesystem::exists(PartialDownload{entries->path()}.record_path());
        // Leftovers are staged imports (".import-" ... ".partial"), names containing ".json.tmp-",
        // and download files with no record beside them.
        const bool leftover = (name.starts_with(".import-") && name.ends_with(".partial")) ||
                              name.find(".json.tmp-") != std::string::npos ||
                              (name.ends_with(".download.gguf") && !resumable);
        if (!leftover) continue;
        // A running import or download holds its file locked; this waits for no one.
        cv_common::FileDescriptor file(::open(entries->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // An entry that cannot be opened, or whose lock another holder has, is skipped and not
        // counted.
        if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Only entries whose unlink succeeds are counted.
        if (::unlink(entries->path().c_str()) == 0) ++removed;
    }
    if (error) return fail(cv_common::os_error(error.value()));
    return removed;
}

}  // namespace cv_models

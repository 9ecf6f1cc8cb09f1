#pragma once

#include "cv_models/download.hpp"
#include "cv_models/manifest_store.hpp"
#include "cv_models/records.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_models {

class RunningDownloads;

// The model library: GGUF files in one folder, described by models.json there.
// The file is the only state; every operation reads it afresh and every change
// rewrites it whole. Operations block on file I/O (an import for its whole
// copy), so asynchronous callers run them on the blocking pool.
//
// Shared between threads and between processes: every change goes through the
// manifest store's change lock; build one registry per models folder and share
// it. Long work (copying, downloading) happens before the lock is taken.
class ModelRegistry {
public:
    explicit ModelRegistry(std::filesystem::path models_dir, DownloadSettings download_settings = {});
    ~ModelRegistry();
    ModelRegistry(const ModelRegistry&) = delete;
    ModelRegistry& operator=(const ModelRegistry&) = delete;

    // The folder and models.json, as the manifest store reads and writes them.
    const std::filesystem::path& models_dir() const { return store_->models_dir(); }
    const std::filesystem::path& manifest_path() const { return store_->manifest_path(); }
    Result<ModelManifest> load_manifest() const { return store_->load(); }
    Status save_manifest(const ModelManifest& manifest) const { return store_->save(manifest); }
    // See ManifestStore::set_default_changed. Set it before the registry is shared.
    void set_default_changed(ManifestStore::DefaultChanged hook) { store_->set_default_changed(std::move(hook)); }
    // Where downloads run blocking work (hashing the bytes a resumed download
    // starts from; syncing, checking and registering a finished one), never
    // on the transfer thread; without it, that thread does it. Set it before
    // the first download.
    void set_blocking_work(BlockingWork run) { blocking_work_ = std::move(run); }
    // What an import and a download must pass before their file is entered:
    // an import runs it on its copy, a download as blocking work. Set it
    // before the registry is shared.
    void set_model_check(ModelCheck check) { model_check_ = std::move(check); }

    Result<ModelLibrary> list() const;
    Result<std::optional<ManagedModel>> default_model() const;

    // Copies `source` (checked by check_model_file) into the folder under a
    // name no entry and no existing file uses, synced to storage before the
    // manifest names it, and appends its entry once the copy passes the model
    // check. It becomes the default when asked to or when the library has
    // none.
    Result<ManagedModel> import_model(const std::filesystem::path& source, const std::optional<std::string>& name,
                                      bool set_default);
    // Result: the entry as renamed.
    Result<ManagedModel> rename_model(std::string_view id, std::string_view name);
    // Result: the entry as it was. The default moves to the first remaining
    // entry. With `delete_file`, the entry's file in the folder is deleted once
    // the manifest is saved; a failure to delete is reported, the entry stays gone.
    Result<ManagedModel> remove_model(std::string_view id, bool delete_file);
    // Result: the entry now the default.
    Result<ManagedModel> set_default_model(std::string_view id);

    // Starts fetching `url` (http or https) into the folder and returns the
    // download's id at once; `done` gets the new entry or the failure. All
    // downloads share one transfer thread, which calls `progress` for each
    // stage and each received chunk. The body goes to "<id>.download.gguf"
    // beside a record of its URL and validators, is synced to storage, and
    // takes its final name under the change lock. Transient failures are
    // retried from the bytes already written; a download that ends in failure
    // removes its temporary file, while one cut short by the daemon stopping
    // keeps it, so a later download of the same URL goes on from there.
    std::string download_model(DownloadRequest request, TransferProgress progress, DownloadDone done);
    // Lets `progress` and `done` follow a running download of the same URL
    // instead, when there is one that checks the same SHA-256 or `request`
    // asks for none: `progress` hears first where it stands. Returns that
    // download's id, or nothing (and starts nothing) when there is none. With
    // `set_default`, the model becomes the default as if the first had asked,
    // unless the download has begun its finish (its "finalizing" stage).
    std::optional<std::string> attach_download(const DownloadRequest& request, TransferProgress progress,
                                               DownloadDone done);
    // The downloads still running, oldest first.
    std::vector<RunningDownload> running_downloads();
    // Ends a running download with the failure "download cancelled" and waits
    // until its files are gone: its record as it ended, or nothing for an
    // unknown id. A download that has begun its finish ends as the finish
    // does. Blocks briefly; not for the transfer thread.
    std::optional<RunningDownload> cancel_download(std::string_view id);
    // Removes temporary download files and their records last changed longer
    // than `max_age` ago.
    void remove_stale_partial_downloads(std::chrono::hours max_age);

    // Removes what interrupted work leaves in the folder: import copies
    // (".import-*.partial"), drafts of the manifest and of download records
    // ("*.json.tmp-*") and download files without their record
    // ("*.download.gguf"), passing by those that a running import or download,
    // of this daemon or another, still holds. Returns how many went.
    Result<std::size_t> remove_leftovers();

private:
    // Shared with the downloads, whose blocking work may finish after the
    // registry is gone.
    std::shared_ptr<ManifestStore> store_;
    DownloadSettings download_settings_;
    BlockingWork blocking_work_;
    ModelCheck model_check_;
    // Started with the first download; when they cannot start, every
    // download fails with the reason.
    std::once_flag downloads_started_;
    Result<std::shared_ptr<RunningDownloads>> downloads_;

    const Result<std::shared_ptr<RunningDownloads>>& downloads();
};

}  // namespace cv_models

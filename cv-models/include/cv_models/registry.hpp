#pragma once

#include "cv_models/download.hpp"
#include "cv_models/records.hpp"

#include "cv_common/file_descriptor.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cv_models {

class Downloads;

// The model library: GGUF files in one folder, described by models.json there.
// The file is the only state; every operation reads it afresh and every change
// rewrites it whole. Operations block on file I/O (an import for its whole
// copy), so asynchronous callers run them on the blocking pool.
//
// Shared between threads and between processes. Every change is one
// load-change-save sequence held under one registry-wide lock and an flock on
// "models.json.lock" in the folder, so concurrent changes never undo each
// other, also when two daemons share the folder; build one registry per models
// folder and share it. Long work (copying, downloading) happens before the
// lock is taken.
class ModelRegistry {
public:
    explicit ModelRegistry(std::filesystem::path models_dir, DownloadSettings download_settings = {});
    ~ModelRegistry();
    ModelRegistry(const ModelRegistry&) = delete;
    ModelRegistry& operator=(const ModelRegistry&) = delete;

    const std::filesystem::path& models_dir() const { return models_dir_; }

    // Hears of every change of the library's default: the entry an import or
    // download made the default, the one a removal passed it to (nothing when
    // none is left), and the one set_default_model chose, even when it was
    // the default already. Called once the manifest is saved, still under the
    // change lock, so that concurrent changes are heard in the order they
    // were made. Its failure is the change's failure, although the library
    // has changed. Set it before the registry is shared.
    using DefaultChanged = std::function<Status(const std::optional<ManagedModel>& default_model)>;
    void set_default_changed(DefaultChanged hook) { default_changed_ = std::move(hook); }
    const std::filesystem::path& manifest_path() const { return manifest_path_; }

    // An empty manifest when models.json cannot be found. Entries whose file is
    // missing, or whose file_name is not one plain file name, are dropped; paths
    // are rebuilt from file_name; a default that names no remaining entry moves
    // to the first one. Only the returned value changes, not the file.
    Result<ModelManifest> load_manifest() const;
    // Creates the folder when needed and replaces models.json atomically.
    Status save_manifest(const ModelManifest& manifest) const;

    Result<ModelLibrary> list() const;
    Result<std::optional<ManagedModel>> default_model() const;

    // Copies `source` (checked by check_model_file) into the folder under a
    // name no entry and no existing file uses, synced to storage before the
    // manifest names it, and appends its entry. It becomes the default when
    // asked to or when the library has none.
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
    // takes its final name under the registry lock. Transient failures are
    // retried from the bytes already written; a download that ends in failure
    // removes its temporary file, while one cut short by the daemon stopping
    // keeps it, so a later download of the same URL goes on from there.
    std::string download_model(DownloadRequest request, TransferProgress progress, DownloadDone done);
    // Lets `progress` and `done` follow a running download of the same URL
    // instead, when there is one that checks the same SHA-256 or `request`
    // asks for none: `progress` hears first where it stands. Returns that
    // download's id, or nothing (and starts nothing) when there is none. With
    // `set_default`, the model becomes the default as if the first had asked.
    std::optional<std::string> attach_download(const DownloadRequest& request, TransferProgress progress, DownloadDone done);
    // Where downloads run blocking work (hashing the bytes a resumed download
    // starts from), never on the transfer thread; without it, that thread
    // does it. Set it before the first download.
    using BlockingWork = std::function<void(std::function<void()>)>;
    void set_blocking_work(BlockingWork run) { blocking_work_ = std::move(run); }
    // For the downloads.
    void run_blocking(std::function<void()> work) const;
    // The downloads still running, oldest first.
    std::vector<RunningDownload> running_downloads();
    // Ends a running download with the failure "download cancelled" and waits
    // until its files are gone: its record as it ended, or nothing for an
    // unknown id. Blocks briefly; not for the transfer thread.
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

    // Runs `change` on a freshly loaded manifest under the registry-wide lock
    // and saves the manifest when `change` succeeds. `change` takes
    // `ModelManifest&` and returns a Result, which is handed back. Every change
    // of the library goes through here; a new default is announced.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update_manifest(Change&& change)
    {
        auto lock = lock_changes();
        if (!lock) return std::unexpected(lock.error());
        std::optional<DefaultChange> new_default;
        auto result = update_manifest_locked(change, new_default);
        if (!result) return result;
        if (auto heard = announce(new_default); !heard) return std::unexpected(heard.error());
        return result;
    }

private:
    // The in-process mutex, then the flock that other processes honour.
    struct ChangeLock {
        std::unique_lock<std::mutex> in_process;
        cv_common::FileDescriptor across_processes;
    };
    // Blocks until both are held; creates the folder and the lock file when needed.
    Result<ChangeLock> lock_changes();

    struct DefaultChange {
        std::optional<ManagedModel> model;
    };

    // Once saved, `new_default` is set when the change moved the default, or
    // always with `default_requested`.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update_manifest_locked(Change& change,
                                                                         std::optional<DefaultChange>& new_default,
                                                                         bool default_requested = false)
    {
        auto manifest = load_manifest();
        if (!manifest) return std::unexpected(manifest.error());
        const auto default_before = manifest->default_model_id;
        auto result = change(*manifest);
        if (!result) return result;
        if (auto saved = save_manifest(*manifest); !saved) return std::unexpected(saved.error());
        if (default_requested || manifest->default_model_id != default_before) {
            new_default = DefaultChange{default_entry(*manifest)};
        }
        return result;
    }
    static std::optional<ManagedModel> default_entry(const ModelManifest& manifest);
    // Hands `new_default`, if any, to the DefaultChanged hook, if any.
    Status announce(const std::optional<DefaultChange>& new_default) const;

    std::filesystem::path models_dir_;
    std::filesystem::path manifest_path_;
    std::mutex changes_;
    DownloadSettings download_settings_;
    DefaultChanged default_changed_;
    BlockingWork blocking_work_;
    // Started with the first download.
    std::once_flag downloads_started_;
    std::unique_ptr<Downloads> downloads_;

    Downloads& downloads();
};

}  // namespace cv_models

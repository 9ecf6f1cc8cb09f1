#pragma once

#include "cv_models/records.hpp"

#include "cv_common/file_descriptor.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace cv_models {

// models.json in one models folder, and the lock that serialises its changes.
// Every change is one load-change-save sequence held under an in-process mutex
// and an flock on "models.json.lock" in the folder, so concurrent changes never
// undo each other, also when two daemons share the folder.
class ManifestStore {
public:
    explicit ManifestStore(std::filesystem::path models_dir);

    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::filesystem::path& manifest_path() const { return manifest_path_; }

    // Hears of every change of the library's default: the entry an import or
    // download made the default, the one a removal passed it to (nothing when
    // none is left), and the one a change asked for even when it was the
    // default already. Called once the manifest is saved, still under the
    // change lock, so that concurrent changes are heard in the order they
    // were made. Its failure is the change's failure, although the library
    // has changed. Set it before the store is shared.
    using DefaultChanged = std::function<Status(const std::optional<ManagedModel>& default_model)>;
    void set_default_changed(DefaultChanged hook) { default_changed_ = std::move(hook); }

    // An empty manifest when models.json cannot be found. Entries whose file is
    // missing, or whose file_name is not one plain file name, are dropped; paths
    // are rebuilt from file_name; a default that names no remaining entry moves
    // to the first one. Only the returned value changes, not the file.
    Result<ModelManifest> load() const;
    // Creates the folder when needed and replaces models.json atomically.
    Status save(const ModelManifest& manifest) const;

    // The in-process mutex, then the flock that other processes honour.
    struct ChangeLock {
        std::unique_lock<std::mutex> in_process;
        cv_common::FileDescriptor across_processes;
    };
    // Blocks until both are held; creates the folder and the lock file when needed.
    Result<ChangeLock> lock_changes();

    // Runs `change` on a freshly loaded manifest under the change lock and
    // saves the manifest when `change` succeeds. `change` takes
    // `ModelManifest&` and returns a Result, which is handed back. A new
    // default, or with `default_requested` the default, is announced.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update(Change&& change, bool default_requested = false)
    {
        auto lock = lock_changes();
        if (!lock) return std::unexpected(lock.error());
        std::optional<DefaultChange> new_default;
        auto result = update_locked(change, new_default, default_requested);
        if (!result) return result;
        if (auto heard = announce(new_default); !heard) return std::unexpected(heard.error());
        return result;
    }

    struct DefaultChange {
        std::optional<ManagedModel> model;
    };

    // update() for a caller that already holds the change lock, and announces
    // `new_default` itself (announce) once it is set.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update_locked(Change& change,
                                                                std::optional<DefaultChange>& new_default,
                                                                bool default_requested = false)
    {
        auto manifest = load();
        if (!manifest) return std::unexpected(manifest.error());
        const auto default_before = manifest->default_model_id;
        auto result = change(*manifest);
        if (!result) return result;
        if (auto saved = save(*manifest); !saved) return std::unexpected(saved.error());
        if (default_requested || manifest->default_model_id != default_before) {
            new_default = DefaultChange{default_entry(*manifest)};
        }
        return result;
    }

    // Hands `new_default`, if any, to the DefaultChanged hook, if any.
    Status announce(const std::optional<DefaultChange>& new_default) const;

    // The entry the manifest names as its default.
    static std::optional<ManagedModel> default_entry(const ModelManifest& manifest);

private:
    std::filesystem::path models_dir_;
    std::filesystem::path manifest_path_;
    std::mutex changes_;
    DefaultChanged default_changed_;
};

}  // namespace cv_models

#pragma once

#include "cv_models/records.hpp"

#include "cv_common/file_descriptor.hpp"

#include <filesystem>
#include <mutex>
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
    // `ModelManifest&` and returns a Result, which is handed back.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update(Change&& change)
    {
        auto lock = lock_changes();
        if (!lock) return std::unexpected(lock.error());
        return update_locked(change);
    }

    // update() for a caller that already holds the change lock.
    template <class Change>
    std::invoke_result_t<Change&, ModelManifest&> update_locked(Change& change)
    {
        auto manifest = load();
        if (!manifest) return std::unexpected(manifest.error());
        auto result = change(*manifest);
        if (!result) return result;
        if (auto saved = save(*manifest); !saved) return std::unexpected(saved.error());
        return result;
    }

private:
    std::filesystem::path models_dir_;
    std::filesystem::path manifest_path_;
    std::mutex changes_;
};

}  // namespace cv_models

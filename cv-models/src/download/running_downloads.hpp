#pragma once

#include "cv_models/download.hpp"
#include "cv_models/manifest_store.hpp"
#include "download/http_client.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_models {

class ResumableDownload;

// The running downloads into one models folder and the transfer thread they
// share. Held by a shared_ptr: blocking work holds it too while it runs.
class RunningDownloads : public std::enable_shared_from_this<RunningDownloads> {
public:
    // Fails when the transfer thread cannot start.
    static Result<std::shared_ptr<RunningDownloads>> create(std::shared_ptr<ManifestStore> store,
                                                            const DownloadSettings& settings,
                                                            BlockingWork blocking_work, ModelCheck model_check);

    std::string start(DownloadRequest request, TransferProgress progress, DownloadDone done);
    // See ModelRegistry::attach_download.
    std::optional<std::string> attach(const DownloadRequest& request, TransferProgress progress, DownloadDone done);
    std::vector<RunningDownload> list() const;
    std::optional<RunningDownload> cancel(std::string_view id);

    // For the downloads, on the transfer thread.
    ManifestStore& store() { return *store_; }
    const DownloadSettings& settings() const { return settings_; }
    HttpClient& client() { return *client_; }
    // Transfer thread: runs `work` where blocking work goes, or here when
    // nowhere was given. `work` gets the downloads, held until it returns: the
    // registry may have let go of them meanwhile. Once they are gone before
    // `work` starts, it does not run.
    void run_blocking(std::function<void(RunningDownloads&)> work);
    // The registry's model check; blocking.
    cv_common::Status check_model(const std::filesystem::path& file) const;
    void update(const std::string& id, const ModelTransferProgress& progress);
    // The download's record as it ends; it leaves the list.
    RunningDownload remove(const std::string& id);

private:
    RunningDownloads(std::shared_ptr<ManifestStore> store, const DownloadSettings& settings, BlockingWork blocking_work,
                     ModelCheck model_check, std::unique_ptr<HttpClient> client);

    struct Entry {
        RunningDownload record;
        // The digest the download checks, for the requests that may join it.
        std::optional<std::string> sha256;
        std::shared_ptr<ResumableDownload> download;
    };

    std::shared_ptr<ManifestStore> store_;
    DownloadSettings settings_;
    BlockingWork blocking_work_;
    ModelCheck model_check_;
    mutable std::mutex mutex_;
    std::vector<Entry> running_;
    // Last, so that its thread stops before the rest goes.
    std::unique_ptr<HttpClient> client_;
};

}  // namespace cv_models

#pragma once

#include "cv_models/download.hpp"
#include "cv_models/manifest_store.hpp"
#include "download/http_client.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_models {

class ResumableDownload;

// The running downloads into one models folder and the transfer thread they
// share.
class RunningDownloads {
public:
    RunningDownloads(ManifestStore& store, const DownloadSettings& settings);

    std::string start(DownloadRequest request, TransferProgress progress, DownloadDone done);
    std::vector<RunningDownload> list() const;
    std::optional<RunningDownload> cancel(std::string_view id);

    // For the downloads, on the transfer thread.
    ManifestStore& store() { return store_; }
    const DownloadSettings& settings() const { return settings_; }
    HttpClient& client() { return client_; }
    void update(const std::string& id, const ModelTransferProgress& progress);
    // The download's record as it ends; it leaves the list.
    RunningDownload remove(const std::string& id);

private:
    struct Entry {
        RunningDownload record;
        std::shared_ptr<ResumableDownload> download;
    };

    ManifestStore& store_;
    DownloadSettings settings_;
    mutable std::mutex mutex_;
    std::vector<Entry> running_;
    // Last, so that its thread stops before the rest goes.
    HttpClient client_;
};

}  // namespace cv_models

#pragma once

#include "cv_models/download.hpp"
#include "download/http_client.hpp"
#include "download/partial_download.hpp"
#include "download/sha256.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_models {

class RunningDownloads;

// One download, from its first attempt to its end. Bytes already in the file
// (from an earlier attempt, or an earlier run) are kept when the server answers
// a Range request for the rest with a 206 from that offset, under the same
// validator; otherwise the file starts over. Transient failures are retried
// with a doubling backoff. Everything but the constructor and the blocking
// work (hashing a resumed prefix, the finish) runs on the transfer thread.
class ResumableDownload : public std::enable_shared_from_this<ResumableDownload> {
public:
    // `request.sha256`, if any, in lower case.
    ResumableDownload(RunningDownloads& downloads, std::string id, DownloadRequest request, TransferProgress progress,
                      DownloadDone done);

    void begin();
    // Another request for the same file follows this download from where it
    // stands; it becomes the default if that request asks, as the first does,
    // unless the download has begun its finish.
    void attach(TransferProgress progress, DownloadDone done, bool set_default);
    // Ends the download as cancelled; `ended` is fulfilled once it has ended.
    void cancel(std::shared_ptr<std::promise<RunningDownload>> ended);

private:
    struct Listener {
        TransferProgress progress;
        DownloadDone done;
    };

    bool resumable() const;
    void hash_prefix_then_attempt();
    void attempt();
    cv_common::Status on_head(const ResponseHead& head);
    cv_common::Status on_chunk(std::string_view chunk);
    void on_done(TransferEnd transfer_end);
    void warn_retry(std::string_view cause, std::chrono::milliseconds wait) const;
    void finalize();
    // Back on the transfer thread with the finish's outcome.
    void registered(Result<ManagedModel> outcome);
    void report(ModelTransferProgress progress);
    // A failed download leaves nothing behind; only the daemon stopping keeps
    // a partial file for later.
    void end(Result<ManagedModel> outcome);

    // Used on the transfer thread, which the downloads own, so they are
    // there; blocking work gets a hold of its own (run_blocking).
    RunningDownloads& downloads_;
    std::string id_;
    DownloadRequest request_;
    std::vector<Listener> listeners_;
    ModelTransferProgress last_progress_;
    Result<ManagedModel> outcome_ = cv_common::fail("the download has not ended");
    std::string display_name_;
    std::optional<std::string> reserved_id_;
    std::optional<PartialDownload> temporary_;
    std::optional<std::uint64_t> total_bytes_;
    Sha256 digest_;
    // Shared with the hashing of a resumed prefix, which may outlive the download's end.
    std::shared_ptr<std::atomic<bool>> stop_hashing_ = std::make_shared<std::atomic<bool>>(false);
    bool resuming_ = false;
    bool restart_ = false;
    int retries_ = 0;
    std::chrono::milliseconds backoff_;
    std::optional<HttpClient::TransferId> transfer_;
    bool finishing_ = false;
    bool finished_ = false;
    RunningDownload last_record_;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<std::promise<RunningDownload>>> cancel_waiters_;
};

}  // namespace cv_models

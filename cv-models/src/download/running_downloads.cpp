/*
 * Keeps the running downloads of one models folder in a list behind a mutex, and moves each
 * download's work onto the HTTP client's transfer thread by queueing it with call_after and no
 * delay. start lists an entry and then queues begin. attach finds an entry with the same URL and a
 * compatible digest, then queues that download's attach. cancel queues the download's cancel and
 * blocks on a promise for its last record. update, remove, run_blocking and check_model are called
 * from the transfer thread; run_blocking holds this object only weakly until pooled work starts.
 */
#include "download/running_downloads.hpp"

#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_models/names.hpp"
#include "download/resumable_download.hpp"
#include "download/sha256.hpp"

#include <algorithm>
#include <future>

namespace cv_models {

Result<std::shared_ptr<RunningDownloads>> RunningDownloads::create(std::shared_ptr<ManifestStore> store,
                                                                   const DownloadSettings& settings,
                                                                   BlockingWork blocking_work, ModelCheck model_check)
{
    // The client is started first, so when its thread cannot start, nothing else is built and its
    // error goes back as it is.
    auto client = HttpClient::start({.connect_timeout = settings.connect_timeout, .stall_limit = settings.stall_limit});
    if (!client) return std::unexpected(client.error());
    // The constructor is private, so std::make_shared cannot reach it. The object must still be
    // owned by a shared_ptr, or weak_from_this in run_blocking holds nothing.
    return std::shared_ptr<RunningDownloads>(new RunningDownloads(std::move(store), settings, std::move(blocking_work),
                                                                  std::move(model_check), std::move(*client)));
}

RunningDownloads::RunningDownloads(std::shared_ptr<ManifestStore> store, const DownloadSettings& settings,
                                   BlockingWork blocking_work, ModelCheck model_check,
                                   std::unique_ptr<HttpClient> client)
    : store_(std::move(store)),
      settings_(settings),
      blocking_work_(std::move(blocking_work)),
      model_check_(std::move(model_check)),
      client_(std::move(client))
{
}

std::string RunningDownloads::start(DownloadRequest request, TransferProgress progress, DownloadDone done)
{
    std::string id = "dl_" + cv_common::random_hex();
    // The record takes the URL and name before the request is moved into the download.
    RunningDownload record{.id = id,
                           .url = request.url,
                           .name = normalized_download_name(request.name, request.url),
                           .started_at = cv_common::timestamp_now()};
    // The digest is lowered once here, so the entry, the download and later attach calls all
    // compare the same form.
    request.sha256 = lower_case_sha256(request.sha256);
    std::optional<std::string> sha256 = request.sha256;
    auto download =
        std::make_shared<ResumableDownload>(*this, id, std::move(request), std::move(progress), std::move(done));
    {
        std::lock_guard lock(mutex_);
        // The entry is listed before begin is queued, so list, attach and cancel find the download
        // at once, even before it has begun.
        running_.push_back({std::move(record), std::move(sha256), download});
    }
    // begin runs later on the transfer thread; this call only queues it.
    client_->call_after(std::chrono::milliseconds(0), [download] { download->begin(); });
    return id;
}

// A request that checks no digest, or the same one, can share a running
// download of its URL.
std::optional<std::string> RunningDownloads::attach(const DownloadRequest& request, TransferProgress progress,
                                                    DownloadDone done)
{
    const std::optional<std::string> sha256 = lower_case_sha256(request.sha256);
    std::lock_guard lock(mutex_);
    const auto running = std::ranges::find_if(running_, [&](const Entry& entry) {
        // A request with no digest joins any download of the URL. One with a digest joins only a
        // download that checks the same digest, so it never joins a download that checks none and
        // starts its own instead.
        return entry.record.url == request.url && (!sha256 || sha256 == entry.sha256);
    });
    if (running == running_.end()) return std::nullopt;
    // The lambda is mutable so the captured progress and done can be moved out of it.
    client_->call_after(std::chrono::milliseconds(0),
                        [download = running->download, progress = std::move(progress), done = std::move(done),
                         set_default = request.set_default]() mutable {
                            download->attach(std::move(progress), std::move(done), set_default);
                        });
    // The id is returned at once; the listener is added later, on the transfer thread.
    return running->record.id;
}

void RunningDownloads::run_blocking(std::function<void(RunningDownloads&)> work)
{
    // With no pool, the work blocks the transfer thread until it returns.
    if (!blocking_work_) {
        work(*this);
        return;
    }
    // Held weakly until the work starts: a job the pool never runs must not
    // keep the transfer thread going. Taken on the pool's thread, the hold
    // may be the last, and then the downloads end there, never on the
    // transfer thread, which cannot join itself.
    blocking_work_([downloads = weak_from_this(), work = std::move(work)] {
        if (const auto held = downloads.lock()) work(*held);
    });
}

cv_common::Status RunningDownloads::check_model(const std::filesystem::path& file) const
{
    // With no check given, every file passes.
    return model_check_ ? model_check_(file) : cv_common::Status{};
}

std::vector<RunningDownload> RunningDownloads::list() const
{
    std::lock_guard lock(mutex_);
    std::vector<RunningDownload> out;
    out.reserve(running_.size());
    for (const auto& entry : running_) out.push_back(entry.record);
    return out;
}

// Blocks the caller until the download has ended on the transfer thread. It must not be called
// from that thread, where the queued cancel could never run.
std::optional<RunningDownload> RunningDownloads::cancel(std::string_view id)
{
    std::shared_ptr<ResumableDownload> download;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
        if (found == running_.end()) return std::nullopt;
        // The copy keeps the download alive after the lock is released, even if its entry is
        // removed before the cancel runs.
        download = found->download;
    }
    auto ended = std::make_shared<std::promise<RunningDownload>>();
    auto record = ended->get_future();
    client_->call_after(std::chrono::milliseconds(0), [download, ended] { download->cancel(ended); });
    return record.get();
}

void RunningDownloads::update(const std::string& id, const ModelTransferProgress& progress)
{
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
    // An id no longer listed, such as one already removed, is ignored.
    if (found != running_.end()) found->record.progress = progress;
}

RunningDownload RunningDownloads::remove(const std::string& id)
{
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
    if (found == running_.end()) return {};
    RunningDownload record = std::move(found->record);
    running_.erase(found);
    return record;
}

}  // namespace cv_models

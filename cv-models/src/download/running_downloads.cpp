#include "download/running_downloads.hpp"

#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_models/names.hpp"
#include "download/resumable_download.hpp"

#include <algorithm>
#include <future>

namespace cv_models {

RunningDownloads::RunningDownloads(ManifestStore& store, const DownloadSettings& settings)
    : store_(store), settings_(settings),
      client_(TransferLimits{.connect_timeout = settings.connect_timeout, .stall_limit = settings.stall_limit})
{
}

std::string RunningDownloads::start(DownloadRequest request, TransferProgress progress, DownloadDone done)
{
    std::string id = "dl_" + cv_common::random_hex();
    RunningDownload record{.id = id,
                           .url = request.url,
                           .name = normalized_download_name(request.name, request.url),
                           .started_at = cv_common::timestamp_now()};
    auto download = std::make_shared<ResumableDownload>(*this, id, std::move(request), std::move(progress), std::move(done));
    {
        std::lock_guard lock(mutex_);
        running_.push_back({std::move(record), download});
    }
    client_.call_after(std::chrono::milliseconds(0), [download] { download->begin(); });
    return id;
}

std::vector<RunningDownload> RunningDownloads::list() const
{
    std::lock_guard lock(mutex_);
    std::vector<RunningDownload> out;
    out.reserve(running_.size());
    for (const auto& entry : running_) out.push_back(entry.record);
    return out;
}

std::optional<RunningDownload> RunningDownloads::cancel(std::string_view id)
{
    std::shared_ptr<ResumableDownload> download;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
        if (found == running_.end()) return std::nullopt;
        download = found->download;
    }
    auto ended = std::make_shared<std::promise<RunningDownload>>();
    auto record = ended->get_future();
    client_.call_after(std::chrono::milliseconds(0), [download, ended] { download->cancel(ended); });
    return record.get();
}

void RunningDownloads::update(const std::string& id, const ModelTransferProgress& progress)
{
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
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

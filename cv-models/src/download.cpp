#include "cv_models/download.hpp"

#include "cv_common/files.hpp"
#include "cv_common/log.hpp"
#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/model_files.hpp"
#include "cv_models/names.hpp"
#include "cv_models/registry.hpp"
#include "http_get.hpp"
#include "partial_download.hpp"
#include "sha256.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <vector>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

bool has_id(const ModelManifest& manifest, std::string_view id)
{
    return std::ranges::find(manifest.models, id, &ManagedModel::id) != manifest.models.end();
}

std::string lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The bytes of the first `size` bytes of `path`, hashed; gives up between
// two reads once `stop` is set.
cv_common::Status hash_file_prefix(const std::filesystem::path& path, std::uint64_t size, Sha256& digest,
                                   const std::atomic<bool>& stop)
{
    cv_common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error(errno));
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        if (stop) return fail("download cancelled");
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        const ssize_t got = ::read(file.get(), buffer.data(), wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error(errno));
        if (got == 0) return fail("the partial download is shorter than its record");
        digest.update({buffer.data(), static_cast<std::size_t>(got)});
        size -= static_cast<std::uint64_t>(got);
    }
    return {};
}

}  // namespace

class DownloadTask;

// The running downloads of one registry and the transfer thread they share.
class Downloads {
public:
    Downloads(ModelRegistry& registry, const DownloadSettings& settings)
        : registry_(registry), settings_(settings),
          client_(TransferLimits{.connect_timeout = settings.connect_timeout, .stall_limit = settings.stall_limit})
    {
    }

    std::string start(DownloadRequest request, TransferProgress progress, DownloadDone done);
    std::optional<std::string> attach(const DownloadRequest& request, TransferProgress progress, DownloadDone done);
    std::vector<RunningDownload> list() const;
    std::optional<RunningDownload> cancel(std::string_view id);

    // For the tasks, on the transfer thread.
    ModelRegistry& registry() { return registry_; }
    const DownloadSettings& settings() const { return settings_; }
    HttpClient& client() { return client_; }
    void update(const std::string& id, const ModelTransferProgress& progress);
    // The download's record as it ends; it leaves the list.
    RunningDownload remove(const std::string& id);

private:
    struct Entry {
        RunningDownload record;
        // The digest the download checks, for the requests that may join it.
        std::optional<std::string> sha256;
        std::shared_ptr<DownloadTask> task;
    };

    ModelRegistry& registry_;
    DownloadSettings settings_;
    mutable std::mutex mutex_;
    std::vector<Entry> running_;
    // Last, so that its thread stops before the rest goes.
    HttpClient client_;
};

// One download, from its first attempt to its end. Everything but the
// constructor runs on the transfer thread.
class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
public:
    DownloadTask(Downloads& downloads, std::string id, DownloadRequest request, TransferProgress progress,
                 DownloadDone done)
        : downloads_(downloads), id_(std::move(id)), request_(std::move(request)),
          display_name_(normalized_download_name(request_.name, request_.url)),
          backoff_(downloads.settings().first_backoff)
    {
        listeners_.push_back({std::move(progress), std::move(done)});
    }

    // Another request for the same file follows this download from where it
    // stands; it becomes the default if that request asks, as the first does.
    void attach(TransferProgress progress, DownloadDone done, bool set_default)
    {
        if (finished_) {
            done(outcome_);
            return;
        }
        request_.set_default = request_.set_default || set_default;
        progress(last_progress_);
        listeners_.push_back({std::move(progress), std::move(done)});
    }

    void begin()
    {
        ModelRegistry& registry = downloads_.registry();
        if (auto created = cv_config::create_dir_all(registry.models_dir()); !created) {
            end(fail(created.error()));
            return;
        }
        report({.stage = ModelTransferStage::preparing});
        temporary_ = find_partial_download(registry.models_dir(), request_.url);
        if (request_.sha256 && resumable()) {
            hash_prefix_then_attempt();
            return;
        }
        attempt();
    }

    // Ends the download as cancelled; `ended` is fulfilled once it has ended.
    void cancel(std::shared_ptr<std::promise<RunningDownload>> ended)
    {
        if (finished_) {
            ended->set_value(last_record_);
            return;
        }
        const bool first_request = !cancelled_;
        cancelled_ = true;
        cancel_waiters_.push_back(std::move(ended));
        if (!first_request) return;
        if (transfer_) {
            downloads_.client().abort(*transfer_, cv_common::Error("download cancelled"));
        } else {
            end(fail("download cancelled"));
        }
    }

private:
    bool resumable() const { return temporary_ && temporary_->size > 0 && !temporary_->validator.empty(); }

    // Bytes left by an earlier run are hashed before the transfer goes on
    // from them, on the blocking pool: gigabytes of them would hold every
    // other download, and the cancels, on the transfer thread. Should the
    // server not go on from them, the digest starts over.
    void hash_prefix_then_attempt()
    {
        auto hash = [self = shared_from_this(), path = temporary_->path, size = temporary_->size] {
            auto digest = std::make_shared<Sha256>();
            auto hashed = hash_file_prefix(path, size, *digest, *self->stop_hashing_);
            self->downloads_.client().call_after(std::chrono::milliseconds(0), [self, hashed, digest] {
                if (self->finished_) return;
                if (!hashed) {
                    self->end(fail(hashed.error()));
                    return;
                }
                self->digest_ = std::move(*digest);
                self->attempt();
            });
        };
        downloads_.registry().run_blocking(std::move(hash));
    }

    void attempt()
    {
        std::optional<RangeRequest> range;
        if (resumable()) range = RangeRequest{temporary_->size, temporary_->validator};
        resuming_ = range.has_value();
        restart_ = false;
        auto self = shared_from_this();
        transfer_ = downloads_.client().get(
            request_.url, std::move(range),
            {
                .on_head = [self](const ResponseHead& head) { return self->on_head(head); },
                .on_chunk = [self](std::string_view chunk) { return self->on_chunk(chunk); },
                .on_done = [self](TransferEnd transfer_end) { self->on_done(std::move(transfer_end)); },
            });
    }

    cv_common::Status on_head(const ResponseHead& head)
    {
        ModelRegistry& registry = downloads_.registry();
        // The manifest is read before the body so that a broken library
        // fails the download before the transfer; the entry itself is made
        // against a fresh read once the file is complete.
        auto manifest = registry.load_manifest();
        if (!manifest) return fail(manifest.error());
        if (!reserved_id_) reserved_id_ = unique_model_id(*manifest, display_name_);
        if (!temporary_) {
            auto created = create_partial_download(registry.models_dir(), *reserved_id_);
            if (!created) return fail(created.error());
            temporary_ = std::move(*created);
        }

        const bool continues = resuming_ && head.status == 206 && head.range_start == temporary_->size;
        if (!continues) {
            if (temporary_->size > 0) {
                if (auto emptied = temporary_->truncate(); !emptied) return emptied;
                digest_.reset();
            }
            // A part of the file at another offset is no use: the next
            // attempt asks for the whole file.
            if (head.status == 206) {
                restart_ = true;
                return fail("the server sent a part of the file at another offset");
            }
        }
        total_bytes_ = head.declared_length;
        if (continues && total_bytes_) *total_bytes_ += temporary_->size;

        temporary_->validator = !head.etag.empty() ? head.etag : head.last_modified;
        return temporary_->save_record(request_.url);
    }

    cv_common::Status on_chunk(std::string_view chunk)
    {
        if (auto stored = cv_common::write_all(temporary_->file->get(), chunk); !stored) return stored;
        if (request_.sha256) digest_.update(chunk);
        temporary_->size += chunk.size();
        report({.stage = ModelTransferStage::transferring, .bytes_transferred = temporary_->size,
                .total_bytes = total_bytes_});
        return {};
    }

    void on_done(TransferEnd transfer_end)
    {
        transfer_.reset();
        if (cancelled_) {
            end(fail("download cancelled"));
            return;
        }
        if (transfer_end.status) {
            finalize();
            return;
        }
        const bool refused_range = resuming_ && transfer_end.http_status == 416;
        if (retries_ < downloads_.settings().retries && (restart_ || refused_range)) {
            ++retries_;
            if (refused_range) {
                if (auto emptied = temporary_->truncate(); !emptied) {
                    end(fail(emptied.error()));
                    return;
                }
                digest_.reset();
            }
            warn_retry(transfer_end.status.error().message(), std::chrono::milliseconds(0));
            attempt();
            return;
        }
        if (transfer_end.transient && retries_ < downloads_.settings().retries) {
            ++retries_;
            warn_retry(transfer_end.status.error().message(), backoff_);
            downloads_.client().call_after(backoff_, [self = shared_from_this()] {
                if (!self->finished_) self->attempt();
            });
            backoff_ *= 2;
            return;
        }
        end(fail(transfer_end.status.error()));
    }

    void warn_retry(std::string_view cause, std::chrono::milliseconds wait) const
    {
        namespace log = cv_common::log;
        log::emit(log::Level::warn, "cv_models::download", "retrying download",
                  {log::text("id", id_), log::text("url", request_.url), log::text("cause", cause),
                   log::display("retry", retries_), log::display("wait_ms", wait.count()),
                   log::display("from_byte", temporary_ ? temporary_->size : 0)});
    }

    void finalize()
    {
        if (!temporary_) {
            end(fail("the server sent no response head"));
            return;
        }
        const std::uint64_t written = temporary_->size;
        if (::fsync(temporary_->file->get()) != 0) {
            end(fail(os_error(errno)));
            return;
        }
        report({.stage = ModelTransferStage::finalizing, .bytes_transferred = written, .total_bytes = total_bytes_});
        if (request_.sha256) {
            const std::string expected = lower(*request_.sha256);
            const std::string got = digest_.hex();
            if (got != expected) {
                end(fail(fmt::format("sha256 mismatch: expected {}, got {}", expected, got)));
                return;
            }
        }
        if (auto valid = validate_gguf(temporary_->path); !valid) {
            end(fail(valid.error()));
            return;
        }
        // Names are settled against the library as it is now: an import or
        // another download may have taken the id or the file name during the
        // transfer. The temporary file stays locked until it has its final name.
        auto registered = downloads_.registry().update_manifest([&](ModelManifest& manifest) -> Result<ManagedModel> {
            ManagedModel model;
            model.name = display_name_;
            model.id = has_id(manifest, *reserved_id_) ? unique_model_id(manifest, display_name_) : *reserved_id_;
            auto file_name = move_to_free_name(downloads_.registry().models_dir(), temporary_->path,
                                               unique_download_file_name(manifest, model.id, request_.url));
            if (!file_name) return fail(file_name.error());
            model.file_name = std::move(*file_name);
            model.path = (downloads_.registry().models_dir() / model.file_name).string();
            model.size_bytes = written;
            model.source_url = request_.url;
            model.created_at = cv_common::timestamp_now();
            model.updated_at = model.created_at;

            manifest.models.push_back(model);
            if (request_.set_default || !manifest.default_model_id) manifest.default_model_id = model.id;
            return model;
        });
        if (registered) {
            std::error_code ignored;
            std::filesystem::remove(temporary_->record_path(), ignored);
            temporary_.reset();
            report({.stage = ModelTransferStage::complete, .bytes_transferred = written, .total_bytes = total_bytes_});
        }
        end(std::move(registered));
    }

    void report(ModelTransferProgress progress)
    {
        downloads_.update(id_, progress);
        last_progress_ = progress;
        for (const auto& listener : listeners_) listener.progress(progress);
    }

    // A failed download leaves nothing behind; only the daemon stopping keeps
    // a partial file for later.
    void end(Result<ManagedModel> outcome)
    {
        finished_ = true;
        *stop_hashing_ = true;
        if (!outcome && temporary_) {
            temporary_->remove();
            temporary_.reset();
        }
        last_record_ = downloads_.remove(id_);
        outcome_ = std::move(outcome);
        for (const auto& listener : listeners_) listener.done(outcome_);
        for (const auto& waiter : cancel_waiters_) waiter->set_value(last_record_);
    }

    struct Listener {
        TransferProgress progress;
        DownloadDone done;
    };

    Downloads& downloads_;
    std::string id_;
    DownloadRequest request_;
    std::vector<Listener> listeners_;
    ModelTransferProgress last_progress_;
    Result<ManagedModel> outcome_ = fail("the download has not ended");
    std::string display_name_;
    std::optional<std::string> reserved_id_;
    std::optional<PartialDownload> temporary_;
    std::optional<std::uint64_t> total_bytes_;
    Sha256 digest_;
    // Shared with the hashing of a resumed prefix, which may outlive the task's end.
    std::shared_ptr<std::atomic<bool>> stop_hashing_ = std::make_shared<std::atomic<bool>>(false);
    bool resuming_ = false;
    bool restart_ = false;
    int retries_ = 0;
    std::chrono::milliseconds backoff_;
    std::optional<HttpClient::TransferId> transfer_;
    bool finished_ = false;
    RunningDownload last_record_;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<std::promise<RunningDownload>>> cancel_waiters_;
};

std::string Downloads::start(DownloadRequest request, TransferProgress progress, DownloadDone done)
{
    std::string id = "dl_" + cv_common::random_hex();
    RunningDownload record{.id = id,
                           .url = request.url,
                           .name = normalized_download_name(request.name, request.url),
                           .started_at = cv_common::timestamp_now()};
    std::optional<std::string> sha256 = request.sha256 ? std::optional(lower(*request.sha256)) : std::nullopt;
    auto task = std::make_shared<DownloadTask>(*this, id, std::move(request), std::move(progress), std::move(done));
    {
        std::lock_guard lock(mutex_);
        running_.push_back({std::move(record), std::move(sha256), task});
    }
    client_.call_after(std::chrono::milliseconds(0), [task] { task->begin(); });
    return id;
}

// A request that checks no digest, or the same one, can share a running
// download of its URL.
std::optional<std::string> Downloads::attach(const DownloadRequest& request, TransferProgress progress, DownloadDone done)
{
    const std::optional<std::string> sha256 = request.sha256 ? std::optional(lower(*request.sha256)) : std::nullopt;
    std::lock_guard lock(mutex_);
    const auto running = std::ranges::find_if(running_, [&](const Entry& entry) {
        return entry.record.url == request.url && (!sha256 || sha256 == entry.sha256);
    });
    if (running == running_.end()) return std::nullopt;
    client_.call_after(std::chrono::milliseconds(0),
                       [task = running->task, progress = std::move(progress), done = std::move(done),
                        set_default = request.set_default]() mutable {
                           task->attach(std::move(progress), std::move(done), set_default);
                       });
    return running->record.id;
}

std::vector<RunningDownload> Downloads::list() const
{
    std::lock_guard lock(mutex_);
    std::vector<RunningDownload> out;
    out.reserve(running_.size());
    for (const auto& entry : running_) out.push_back(entry.record);
    return out;
}

std::optional<RunningDownload> Downloads::cancel(std::string_view id)
{
    std::shared_ptr<DownloadTask> task;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
        if (found == running_.end()) return std::nullopt;
        task = found->task;
    }
    auto ended = std::make_shared<std::promise<RunningDownload>>();
    auto record = ended->get_future();
    client_.call_after(std::chrono::milliseconds(0), [task, ended] { task->cancel(ended); });
    return record.get();
}

void Downloads::update(const std::string& id, const ModelTransferProgress& progress)
{
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
    if (found != running_.end()) found->record.progress = progress;
}

RunningDownload Downloads::remove(const std::string& id)
{
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(running_, id, [](const Entry& entry) { return entry.record.id; });
    if (found == running_.end()) return {};
    RunningDownload record = std::move(found->record);
    running_.erase(found);
    return record;
}

std::string_view stage_name(ModelTransferStage stage)
{
    switch (stage) {
    case ModelTransferStage::preparing: return "preparing";
    case ModelTransferStage::transferring: return "transferring";
    case ModelTransferStage::finalizing: return "finalizing";
    case ModelTransferStage::complete: return "complete";
    }
    return "preparing";
}

void ModelTransferProgress::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("stage").string(stage_name(stage));
    out.key("bytes_transferred").number(bytes_transferred);
    out.key("total_bytes");
    if (total_bytes) {
        out.number(*total_bytes);
    } else {
        out.null();
    }
    out.end_object();
}

std::string ModelTransferProgress::to_json() const
{
    cv_common::json::Writer out;
    write_json(out);
    return out.take();
}

void RunningDownload::write_json(cv_common::json::Writer& out) const
{
    out.begin_object();
    out.key("id").string(id);
    out.key("url").string(url);
    out.key("name").string(name);
    out.key("stage").string(stage_name(progress.stage));
    out.key("bytes_transferred").number(progress.bytes_transferred);
    out.key("total_bytes");
    if (progress.total_bytes) {
        out.number(*progress.total_bytes);
    } else {
        out.null();
    }
    out.key("started_at").string(started_at);
    out.end_object();
}

// Here, where the downloads' type is complete.
ModelRegistry::ModelRegistry(std::filesystem::path models_dir, DownloadSettings download_settings)
    : models_dir_(std::move(models_dir)), manifest_path_(models_dir_ / "models.json"),
      download_settings_(download_settings)
{
}

ModelRegistry::~ModelRegistry() = default;

Downloads& ModelRegistry::downloads()
{
    std::call_once(downloads_started_, [this] { downloads_ = std::make_unique<Downloads>(*this, download_settings_); });
    return *downloads_;
}

std::string ModelRegistry::download_model(DownloadRequest request, TransferProgress progress, DownloadDone done)
{
    return downloads().start(std::move(request), std::move(progress), std::move(done));
}

std::optional<std::string> ModelRegistry::attach_download(const DownloadRequest& request, TransferProgress progress,
                                                          DownloadDone done)
{
    return downloads().attach(request, std::move(progress), std::move(done));
}

void ModelRegistry::run_blocking(std::function<void()> work) const
{
    if (blocking_work_) {
        blocking_work_(std::move(work));
    } else {
        work();
    }
}

std::vector<RunningDownload> ModelRegistry::running_downloads() { return downloads().list(); }

std::optional<RunningDownload> ModelRegistry::cancel_download(std::string_view id) { return downloads().cancel(id); }

void ModelRegistry::remove_stale_partial_downloads(std::chrono::hours max_age)
{
    cv_models::remove_stale_partial_downloads(models_dir_, max_age);
}

}  // namespace cv_models

#include "download/resumable_download.hpp"

#include "cv_common/files.hpp"
#include "cv_common/log.hpp"
#include "cv_models/metadata.hpp"
#include "cv_models/names.hpp"
#include "download/registration.hpp"
#include "download/running_downloads.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace cv_models {

using cv_common::fail;
using cv_common::os_error;

namespace {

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

// Syncs the file written through `file`, checks it (its digest against
// `expected` when asked, its GGUF header, the registry's model check) and
// enters it in the library. The temporary file stays locked until it has its
// final name.
Result<ManagedModel> finish_download(RunningDownloads& downloads, int file, const std::optional<std::string>& expected,
                                     const std::optional<std::string>& digest, const FinishedDownload& finished)
{
    if (::fsync(file) != 0) return fail(os_error(errno));
    if (expected && digest != expected) {
        return fail(fmt::format("sha256 mismatch: expected {}, got {}", *expected, digest.value_or("")));
    }
    if (auto valid = validate_gguf(finished.file); !valid) return fail(valid.error());
    if (auto checked = downloads.check_model(finished.file); !checked) return fail(checked.error());
    return register_download(downloads.store(), finished);
}

}  // namespace

ResumableDownload::ResumableDownload(RunningDownloads& downloads, std::string id, DownloadRequest request,
                                     TransferProgress progress, DownloadDone done)
    : downloads_(downloads),
      id_(std::move(id)),
      request_(std::move(request)),
      display_name_(normalized_download_name(request_.name, request_.url)),
      backoff_(downloads.settings().first_backoff)
{
    listeners_.push_back({std::move(progress), std::move(done)});
}

void ResumableDownload::attach(TransferProgress progress, DownloadDone done, bool set_default)
{
    if (finished_) {
        done(outcome_);
        return;
    }
    request_.set_default = request_.set_default || set_default;
    progress(last_progress_);
    listeners_.push_back({std::move(progress), std::move(done)});
}

void ResumableDownload::begin()
{
    ManifestStore& store = downloads_.store();
    if (auto created = cv_common::create_dir_all(store.models_dir()); !created) {
        end(fail(created.error()));
        return;
    }
    report({.stage = ModelTransferStage::preparing});
    temporary_ = find_partial_download(store.models_dir(), request_.url);
    if (request_.sha256 && resumable()) {
        hash_prefix_then_attempt();
        return;
    }
    attempt();
}

bool ResumableDownload::resumable() const
{
    return temporary_ && temporary_->size > 0 && !temporary_->validator.empty();
}

// Bytes left by an earlier run are hashed before the transfer goes on from
// them, as blocking work: gigabytes of them would hold every other download,
// and the cancels, on the transfer thread. Should the server not go on from
// them, the digest starts over.
void ResumableDownload::hash_prefix_then_attempt()
{
    auto hash = [self = shared_from_this(), path = temporary_->path,
                 size = temporary_->size](RunningDownloads& downloads) {
        auto digest = std::make_shared<Sha256>();
        auto hashed = hash_file_prefix(path, size, *digest, *self->stop_hashing_);
        downloads.client().call_after(std::chrono::milliseconds(0), [self, hashed, digest] {
            if (self->finished_) return;
            if (!hashed) {
                self->end(fail(hashed.error()));
                return;
            }
            self->digest_ = std::move(*digest);
            self->attempt();
        });
    };
    downloads_.run_blocking(std::move(hash));
}

void ResumableDownload::cancel(std::shared_ptr<std::promise<RunningDownload>> ended)
{
    if (finished_) {
        ended->set_value(last_record_);
        return;
    }
    const bool first_request = !cancelled_;
    cancelled_ = true;
    cancel_waiters_.push_back(std::move(ended));
    // A finish under way runs to its end, and the cancel hears how it ended.
    if (!first_request || finishing_) return;
    if (transfer_) {
        downloads_.client().abort(*transfer_, cv_common::Error("download cancelled"));
    } else {
        end(fail("download cancelled"));
    }
}

void ResumableDownload::attempt()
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

cv_common::Status ResumableDownload::on_head(const ResponseHead& head)
{
    ManifestStore& store = downloads_.store();
    // The manifest is read before the body so that a broken library
    // fails the download before the transfer; the entry itself is made
    // against a fresh read once the file is complete.
    auto manifest = store.load();
    if (!manifest) return fail(manifest.error());
    if (!reserved_id_) reserved_id_ = unique_model_id(*manifest, display_name_);
    if (!temporary_) {
        auto created = create_partial_download(store.models_dir(), *reserved_id_);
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

cv_common::Status ResumableDownload::on_chunk(std::string_view chunk)
{
    if (auto stored = cv_common::write_all(temporary_->file->get(), chunk); !stored) return stored;
    if (request_.sha256) digest_.update(chunk);
    temporary_->size += chunk.size();
    report({.stage = ModelTransferStage::transferring,
            .bytes_transferred = temporary_->size,
            .total_bytes = total_bytes_});
    return {};
}

void ResumableDownload::on_done(TransferEnd transfer_end)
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

void ResumableDownload::warn_retry(std::string_view cause, std::chrono::milliseconds wait) const
{
    namespace log = cv_common::log;
    log::emit(log::Level::warn, "cv_models::download", "retrying download",
              {log::text("id", id_), log::text("url", request_.url), log::text("cause", cause),
               log::display("retry", retries_), log::display("wait_ms", wait.count()),
               log::display("from_byte", temporary_ ? temporary_->size : 0)});
}

// The finish is blocking work: syncing gigabytes, or waiting for the library
// while another process holds its lock, would hold every other download, and
// the cancels, on the transfer thread. Nothing else touches the file
// meanwhile: no transfer runs, and a cancel waits for the finish.
void ResumableDownload::finalize()
{
    if (!temporary_) {
        end(fail("the server sent no response head"));
        return;
    }
    finishing_ = true;
    report(
        {.stage = ModelTransferStage::finalizing, .bytes_transferred = temporary_->size, .total_bytes = total_bytes_});
    std::optional<std::string> digest;
    if (request_.sha256) digest = digest_.hex();
    FinishedDownload finished{.file = temporary_->path,
                              .name = display_name_,
                              .reserved_id = *reserved_id_,
                              .url = request_.url,
                              .size_bytes = temporary_->size,
                              .set_default = request_.set_default};
    auto finish = [self = shared_from_this(), file = temporary_->file->get(), expected = request_.sha256,
                   digest = std::move(digest), finished = std::move(finished)](RunningDownloads& downloads) {
        auto registered = finish_download(downloads, file, expected, digest, finished);
        downloads.client().call_after(
            std::chrono::milliseconds(0),
            [self, registered = std::move(registered)]() mutable { self->registered(std::move(registered)); });
    };
    downloads_.run_blocking(std::move(finish));
}

void ResumableDownload::registered(Result<ManagedModel> outcome)
{
    finishing_ = false;
    if (outcome) {
        std::error_code ignored;
        std::filesystem::remove(temporary_->record_path(), ignored);
        report({.stage = ModelTransferStage::complete,
                .bytes_transferred = temporary_->size,
                .total_bytes = total_bytes_});
        temporary_.reset();
    }
    end(std::move(outcome));
}

void ResumableDownload::report(ModelTransferProgress progress)
{
    downloads_.update(id_, progress);
    last_progress_ = progress;
    for (const auto& listener : listeners_) listener.progress(progress);
}

void ResumableDownload::end(Result<ManagedModel> outcome)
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

}  // namespace cv_models

#pragma once

#include "http/event_stream.hpp"

#include "cv_models/download.hpp"
#include "cv_models/records.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace cv_api {

// The end of a download that failed, with the failure's message.
struct DownloadFailure {
    std::string message;
};

// What a download task passes to its event stream: progress records, then the
// new entry or the failure.
using DownloadEvent = std::variant<cv_models::ModelTransferProgress, cv_models::ManagedModel, DownloadFailure>;

// "progress", "complete" or "error" with the event's compact JSON; nothing when
// the JSON cannot be formed (a path that is not UTF-8).
std::optional<ServerSentEvent> server_sent_event(const DownloadEvent& event);

// A queue from the thread that runs a download to the coroutine that streams
// its events, so the download never waits for the client. Pending progress
// records of one stage merge into the latest, so the queue stays small
// however slowly the client reads. take() can be cancelled at any point
// without losing an event: events stay queued until a take() that was not
// cancelled returns them, and the wake-up it waits for carries no data.
class DownloadEventChannel {
public:
    explicit DownloadEventChannel(boost::asio::any_io_executor executor);

    // Any thread. Dropped once the receiver is gone.
    void post(DownloadEvent event);
    // The sender is done: take() ends once the queue is drained.
    void close();
    // The receiver is gone: later posts are dropped.
    void abandon();

    // The next event, or nothing once the channel is closed and drained.
    boost::asio::awaitable<std::optional<DownloadEvent>> take();

private:
    void wake();

    std::mutex mutex_;
    std::deque<DownloadEvent> events_;
    bool closed_ = false;
    bool abandoned_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_up_;
};

// The event stream of one download: each event of the channel in order, until
// the channel closes or an event cannot be written. Abandons the channel when
// the stream goes away, as it does when the client leaves.
class DownloadEventSource final : public EventSource {
public:
    explicit DownloadEventSource(std::shared_ptr<DownloadEventChannel> channel);
    ~DownloadEventSource() override;

    boost::asio::awaitable<std::optional<ServerSentEvent>> next() override;

private:
    std::shared_ptr<DownloadEventChannel> channel_;
    bool ended_ = false;
};

}  // namespace cv_api

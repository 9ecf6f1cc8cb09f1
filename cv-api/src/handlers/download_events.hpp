#pragma once

#include "http/event_stream.hpp"

#include "cv_models/download.hpp"
#include "cv_models/records.hpp"

#include "cv_common/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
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

// From the thread that runs a download to the coroutine that streams its
// events, so the download never waits for the client.
using DownloadEventChannel = cv_common::Channel<DownloadEvent>;

// Sends `event`, merging a progress record into a pending one of the same
// stage, so the queue stays small however slowly the client reads.
void post_event(DownloadEventChannel& channel, DownloadEvent event);

// The event stream of one download: each event of the channel in order, until
// the channel closes or an event cannot be written. Disconnects from the
// channel when the stream goes away, as it does when the client leaves.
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

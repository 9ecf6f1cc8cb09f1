#include "handlers/download_events.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api {

namespace {

struct EventText {
    std::optional<ServerSentEvent> operator()(const cv_models::ModelTransferProgress& progress) const
    {
        return ServerSentEvent{"progress", progress.to_json()};
    }
    std::optional<ServerSentEvent> operator()(const cv_models::ManagedModel& model) const
    {
        auto json = model.to_json();
        if (!json) return std::nullopt;
        return ServerSentEvent{"complete", std::move(*json)};
    }
    std::optional<ServerSentEvent> operator()(const DownloadFailure& failure) const
    {
        cv_common::json::Writer json;
        json.begin_object().key("message").string(failure.message).end_object();
        return ServerSentEvent{"error", json.take()};
    }
};

}  // namespace

std::optional<ServerSentEvent> server_sent_event(const DownloadEvent& event) { return std::visit(EventText{}, event); }

// A progress record replaces a pending one of the same stage: a client that
// reads slowly sees the latest count, every stage change and the final event,
// and the queue never holds more than one record per stage.
void post_event(DownloadEventChannel& channel, DownloadEvent event)
{
    channel.send(std::move(event), [](DownloadEvent& pending, DownloadEvent& next) {
        auto* queued = std::get_if<cv_models::ModelTransferProgress>(&pending);
        const auto* progress = std::get_if<cv_models::ModelTransferProgress>(&next);
        if (!queued || !progress || queued->stage != progress->stage) return false;
        *queued = *progress;
        return true;
    });
}

DownloadEventSource::DownloadEventSource(std::shared_ptr<DownloadEventChannel> channel) : channel_(std::move(channel))
{
}

DownloadEventSource::~DownloadEventSource() { channel_->disconnect_reader(); }

boost::asio::awaitable<std::optional<ServerSentEvent>> DownloadEventSource::next()
{
    if (ended_) co_return std::nullopt;
    auto event = co_await channel_->receive();
    std::optional<ServerSentEvent> sent = event ? server_sent_event(*event) : std::nullopt;
    ended_ = !sent;
    co_return sent;
}

}  // namespace cv_api

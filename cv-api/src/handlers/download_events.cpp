#include "handlers/download_events.hpp"

#include "cv_common/json_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

DownloadEventChannel::DownloadEventChannel(boost::asio::any_io_executor executor) : wake_up_(std::move(executor), 1) {}

// A progress record replaces a pending one of the same stage: a client that
// reads slowly sees the latest count, every stage change and the final event,
// and the queue never holds more than one record per stage.
void DownloadEventChannel::post(DownloadEvent event)
{
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        const auto* progress = std::get_if<cv_models::ModelTransferProgress>(&event);
        auto* pending = events_.empty() ? nullptr : std::get_if<cv_models::ModelTransferProgress>(&events_.back());
        if (progress && pending && pending->stage == progress->stage) {
            *pending = *progress;
        } else {
            events_.push_back(std::move(event));
        }
    }
    wake();
}

void DownloadEventChannel::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake();
}

void DownloadEventChannel::abandon()
{
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    events_.clear();
}

// One pending wake-up is enough: the receiver drains the whole queue before
// it waits again.
void DownloadEventChannel::wake() { wake_up_.try_send(boost::system::error_code{}); }

boost::asio::awaitable<std::optional<DownloadEvent>> DownloadEventChannel::take()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!events_.empty()) {
                DownloadEvent event = std::move(events_.front());
                events_.pop_front();
                co_return event;
            }
            if (closed_) co_return std::nullopt;
        }
        co_await wake_up_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Raced against the keep-alive timer, this wait can complete in the
        // same turn as the timer that cancels it: the caller then throws this
        // result away, so the event must stay queued for the next call.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }
}

DownloadEventSource::DownloadEventSource(std::shared_ptr<DownloadEventChannel> channel) : channel_(std::move(channel))
{
}

DownloadEventSource::~DownloadEventSource() { channel_->abandon(); }

boost::asio::awaitable<std::optional<ServerSentEvent>> DownloadEventSource::next()
{
    if (ended_) co_return std::nullopt;
    auto event = co_await channel_->take();
    std::optional<ServerSentEvent> sent = event ? server_sent_event(*event) : std::nullopt;
    ended_ = !sent;
    co_return sent;
}

}  // namespace cv_api

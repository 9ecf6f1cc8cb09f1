#include "cv_llama/llama_cpp/piece_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <future>

namespace cv_llama::llama_cpp {

PieceChannel::PieceChannel(boost::asio::any_io_executor reader_executor) : channel_(reader_executor, capacity) {}

bool PieceChannel::push(Message message)
{
    std::future<void> sent;
    {
        // Starting the send under the mutex means a disconnect either sees it
        // waiting and cancels it, or comes first and is seen here.
        std::lock_guard lock(send_mutex_);
        if (reader_gone_) return false;
        if (channel_.try_send(boost::system::error_code{}, std::move(message))) return true;
        sent = channel_.async_send(boost::system::error_code{}, std::move(message), boost::asio::use_future);
    }
    try {
        sent.get();
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

bool PieceChannel::send(StreamItem item) { return push(std::move(item)); }

void PieceChannel::set_end(Usage usage, FinishReason reason)
{
    std::lock_guard lock(send_mutex_);
    usage_ = usage;
    finish_reason_ = reason;
}

Usage PieceChannel::usage() const
{
    std::lock_guard lock(send_mutex_);
    return ended_ ? usage_ : Usage{};
}

FinishReason PieceChannel::finish_reason() const
{
    std::lock_guard lock(send_mutex_);
    return ended_ ? finish_reason_ : FinishReason::stop;
}

void PieceChannel::close_sending() { push(std::nullopt); }

void PieceChannel::disconnect_reader()
{
    std::lock_guard lock(send_mutex_);
    reader_gone_ = true;
    channel_.cancel();
}

boost::asio::awaitable<std::optional<StreamItem>> PieceChannel::receive()
{
    if (ended_) co_return std::nullopt;
    if (!received_) {
        auto [error, message] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) throw boost::system::system_error(error);
        received_ = std::move(message);
        // A caller racing this call against a timer may already have moved
        // on; it would drop the item with the result, so keep it instead.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    Message message = std::move(*received_);
    received_.reset();
    ended_ = !message.has_value();
    co_return message;
}

cv_common::Status emit_generated_text(const AnswerPiece& piece, PieceChannel& channel)
{
    if (!channel.send(piece)) return cv_common::fail("stream consumer disconnected");
    return {};
}

}  // namespace cv_llama::llama_cpp

/*
 * Carries one streamed answer from the generation thread to its reader. Items pass through the
 * channel, while the end's token counts and finish reason sit under the mutex and are shown only
 * after the reader's `receive` has returned nothing. `failed_piece_stream` builds a channel that
 * is already closed and holds a single error.
 */
#include "runner/piece_channel.hpp"

namespace cv_llama::llama_cpp {

void PieceChannel::set_end(Usage usage, FinishReason reason)
{
    std::lock_guard lock(mutex_);
    usage_ = usage;
    finish_reason_ = reason;
}

Usage PieceChannel::usage() const
{
    std::lock_guard lock(mutex_);
    // Until the reader has seen the end, this gives empty counts, even if `set_end` has already
    // run.
    return ended_ ? usage_ : Usage{};
}

FinishReason PieceChannel::finish_reason() const
{
    std::lock_guard lock(mutex_);
    return ended_ ? finish_reason_ : FinishReason::stop;
}

boost::asio::awaitable<std::optional<StreamItem>> PieceChannel::receive()
{
    auto item = co_await items_.receive();
    // An empty item means the channel is closed and drained; marking the end here is what lets
    // `usage` and `finish_reason` report what `set_end` stored.
    if (!item) {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    co_return item;
}

cv_common::Status emit_generated_text(const AnswerPiece& piece, PieceChannel& channel)
{
    if (!channel.send(piece)) return cv_common::fail("stream consumer disconnected");
    return {};
}

std::unique_ptr<PieceStream> failed_piece_stream(cv_common::Error error)
{
    auto channel = std::make_shared<PieceChannel>();
    channel->send(std::unexpected(std::move(error)));
    channel->close_sending();
    // The fresh stop source has no generation behind it, so dropping this stream stops nothing.
    return std::make_unique<ChannelPieceStream>(std::move(channel), std::stop_source{});
}

}  // namespace cv_llama::llama_cpp

#pragma once

#include "cv_common/channel.hpp"
#include "cv_common/error.hpp"
#include "cv_llama/runtime.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cv_llama::llama_cpp {

// The link between the generation thread and the reader of one streamed
// answer. Sending never waits: the generation thread serves every running
// conversation, so one reader that falls behind must not hold up the others.
// What a slow reader has not taken waits here (at most one answer's pieces),
// and a reader that stops reading altogether is let go by its stall limit,
// which drops the stream and so stops the generation.
class PieceChannel {
public:
    // Generation thread: false once the reader is gone.
    bool send(StreamItem item) { return items_.send(std::move(item)); }
    // Generation thread: the token counts of an answer that ended well and
    // why it ended, given before `close_sending`.
    void set_end(Usage usage, FinishReason reason);
    // Generation thread: the answer has ended; nothing follows.
    void close_sending() { items_.close(); }

    // Reader: the next item, or nothing after the end. A cancelled call loses
    // no item.
    boost::asio::awaitable<std::optional<StreamItem>> receive();
    // Reader: nobody listens any more; later sends fail.
    void disconnect_reader() { items_.disconnect_reader(); }
    // Reader: what `set_end` gave, once the end has been read.
    Usage usage() const;
    FinishReason finish_reason() const;

private:
    cv_common::Channel<StreamItem> items_;
    mutable std::mutex mutex_;
    Usage usage_;                                      // guarded by mutex_
    FinishReason finish_reason_ = FinishReason::stop;  // guarded by mutex_
    bool ended_ = false;                               // guarded by mutex_
};

// The streaming release: sends `piece` to the reader. Fails with "stream
// consumer disconnected" once the reader is gone.
cv_common::Status emit_generated_text(const AnswerPiece& piece, PieceChannel& channel);

// The reader's end of a PieceChannel; dropping it disconnects the reader and
// asks the generation to stop, whether it runs or still waits for its turn.
class ChannelPieceStream final : public PieceStream {
public:
    ChannelPieceStream(std::shared_ptr<PieceChannel> channel, std::stop_source stop)
        : channel_(std::move(channel)), stop_(std::move(stop))
    {
    }
    ~ChannelPieceStream() override
    {
        stop_.request_stop();
        channel_->disconnect_reader();
    }
    ChannelPieceStream(const ChannelPieceStream&) = delete;
    ChannelPieceStream& operator=(const ChannelPieceStream&) = delete;

    boost::asio::awaitable<std::optional<StreamItem>> next() override { return channel_->receive(); }
    Usage usage() const override { return channel_->usage(); }
    FinishReason finish_reason() const override { return channel_->finish_reason(); }

private:
    std::shared_ptr<PieceChannel> channel_;
    std::stop_source stop_;
};

// The stream of a generation that failed before it began: `error` is its one
// item.
std::unique_ptr<PieceStream> failed_piece_stream(cv_common::Error error);

}  // namespace cv_llama::llama_cpp

#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cv_llama::llama_cpp {

// The link between a streaming generation thread and the reader of its
// answer: a bounded queue with a blocking send and an asynchronous receive.
class PieceChannel {
public:
    static constexpr std::size_t capacity = 16;

    explicit PieceChannel(boost::asio::any_io_executor reader_executor);

    // Generation thread: blocks while `capacity` items are unread. False once
    // the reader is gone.
    bool send(StreamItem item);
    // Generation thread: the token counts of an answer that ended well and
    // why it ended, given before `close_sending`.
    void set_end(Usage usage, FinishReason reason);
    // Generation thread: the answer has ended; nothing follows.
    void close_sending();

    // Reader: the next item, or nothing after the end. A cancelled call keeps
    // an item that arrived meanwhile for the next call.
    boost::asio::awaitable<std::optional<StreamItem>> receive();
    // Reader: nobody listens any more; a blocked or later send fails.
    void disconnect_reader();
    // Reader: what `set_end` gave, once the end has been read.
    Usage usage() const;
    FinishReason finish_reason() const;

private:
    // An empty message marks the end, so that buffered pieces are still read
    // after the generation thread has let go.
    using Message = std::optional<StreamItem>;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

    bool push(Message message);

    Channel channel_;
    mutable std::mutex send_mutex_;
    bool reader_gone_ = false;                         // guarded by send_mutex_
    Usage usage_;                                      // guarded by send_mutex_
    FinishReason finish_reason_ = FinishReason::stop;  // guarded by send_mutex_
    std::optional<Message> received_;                  // reader only
    bool ended_ = false;                               // reader only
};

// The streaming release: sends `piece` to the reader, blocking while the
// channel is full. Fails with "stream consumer disconnected" once the reader
// is gone.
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

}  // namespace cv_llama::llama_cpp

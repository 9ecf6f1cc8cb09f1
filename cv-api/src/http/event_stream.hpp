#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace cv_api {

// One server-sent event. Without a name only the data line is sent.
struct ServerSentEvent {
    std::string name;
    std::string data;  // one line

    // "event: {name}\n" when named, then "data: {data}\n\n".
    std::string wire() const;
};

// The comment sent after a period of silence, so that clients and proxies
// keep the stream open.
inline constexpr std::string_view keep_alive_comment = ":\n\n";

// What a streamed response body is made of. The server asks for the next event
// once the response head has been sent, and races each call against the
// keep-alive period: next() must be safe to cancel without losing an event.
class EventSource {
public:
    virtual ~EventSource() = default;
    // The next event, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<ServerSentEvent>> next() = 0;
};

}  // namespace cv_api

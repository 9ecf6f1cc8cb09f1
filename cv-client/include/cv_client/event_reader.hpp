#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace cv_client {

// One server-sent event: its name ("message" when the event gives none) and
// its data lines joined by line feeds.
struct Event {
    std::string name;
    std::string data;
};

// Splits a server-sent-event body, fed in pieces of any size, into events.
// Comments (keep-alives) and fields other than `event` and `data` are skipped.
// An event larger than `max_event_bytes` stops the reading: it is no event of
// the daemon's, and keeping it would let it grow without end.
class EventReader {
public:
    using Sink = std::function<bool(const Event&)>;
    explicit EventReader(Sink sink, std::size_t max_event_bytes = std::size_t{1} << 20)
        : sink_(std::move(sink)), max_event_bytes_(max_event_bytes)
    {
    }

    // False once the sink has asked to stop or an event was too large.
    bool feed(std::string_view bytes);
    // Whether reading stopped at an event larger than the limit.
    bool too_large() const { return too_large_; }
    std::size_t max_event_bytes() const { return max_event_bytes_; }

private:
    bool line(std::string_view text);

    Sink sink_;
    std::size_t max_event_bytes_;
    bool too_large_ = false;
    std::string pending_;
    Event event_;
    bool has_data_ = false;
};

}  // namespace cv_client

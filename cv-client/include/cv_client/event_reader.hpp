#pragma once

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
class EventReader {
public:
    using Sink = std::function<bool(const Event&)>;
    explicit EventReader(Sink sink) : sink_(std::move(sink)) {}

    // False once the sink has asked to stop.
    bool feed(std::string_view bytes);

private:
    bool line(std::string_view text);

    Sink sink_;
    std::string pending_;
    Event event_;
    bool has_data_ = false;
};

}  // namespace cv_client

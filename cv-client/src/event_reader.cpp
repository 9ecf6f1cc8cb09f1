/*
 * Parses a server-sent event stream. feed splits bytes into lines, line builds an event from its
 * event and data fields, and each finished event goes to sink_. A partial line waits in pending_
 * for the next feed. A false from sink_, or data past max_event_bytes_, stops reading, and
 * too_large_ refuses every later feed.
 */
#include "cv_client/event_reader.hpp"

#include <utility>

namespace cv_client {

bool EventReader::feed(std::string_view bytes)
{
    if (too_large_) return false;
    pending_.append(bytes);
    std::size_t start = 0;
    bool go_on = true;
    for (auto end = pending_.find('\n', start); go_on && end != std::string::npos; end = pending_.find('\n', start)) {
        std::string_view text(pending_.data() + start, end - start);
        if (text.ends_with('\r')) text.remove_suffix(1);
        go_on = line(text);
        start = end + 1;
    }
    pending_.erase(0, start);
    // The held partial line counts together with the event's data, so a long line without a
    // newline cannot grow past the limit.
    if (go_on && pending_.size() + event_.data.size() > max_event_bytes_) too_large_ = true;
    return go_on && !too_large_;
}

bool EventReader::line(std::string_view text)
{
    if (text.empty()) {
        // A blank line with no data drops any event name read so far.
        if (!has_data_) {
            event_ = {};
            return true;
        }
        if (event_.name.empty()) event_.name = "message";
        const Event done = std::exchange(event_, {});
        has_data_ = false;
        return sink_(done);
    }
    if (text.starts_with(':')) return true;
    const auto colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
        event_.name = value;
    } else if (field == "data") {
        if (has_data_) event_.data.push_back('\n');
        event_.data.append(value);
        has_data_ = true;
        if (event_.data.size() > max_event_bytes_) {
            too_large_ = true;
            return false;
        }
    }
    return true;
}

}  // namespace cv_client

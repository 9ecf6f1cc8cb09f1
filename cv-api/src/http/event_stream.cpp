#include "http/event_stream.hpp"

namespace cv_api {

std::string ServerSentEvent::wire() const
{
    std::string text;
    // The 16 bytes cover the fixed text: "event: " is 7, its newline 1, "data: " 6 and the two
    // closing newlines 2.
    text.reserve(name.size() + data.size() + 16);
    if (!name.empty()) {
        text.append("event: ").append(name).push_back('\n');
    }
    text.append("data: ").append(data).append("\n\n");
    return text;
}

}  // namespace cv_api

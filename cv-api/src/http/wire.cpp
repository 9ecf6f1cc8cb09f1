/*
 * Serializes a response head by hand into one string: the status line, each field in stored order,
 * a blank line and then the body.
 */
#include "http/wire.hpp"

namespace cv_api {

std::string wire_text(const http::response_header<>& head, std::string_view body)
{
    const unsigned version = head.version();
    const std::string_view reason(head.reason().data(), head.reason().size());
    std::string text;
    text.reserve(256 + body.size());
    text += "HTTP/";
    // The version is major × 10 + minor, so 11 becomes "1.1" and 10 becomes "1.0"; each part is
    // written as one digit.
    text += static_cast<char>('0' + version / 10);
    text += '.';
    text += static_cast<char>('0' + version % 10);
    text += ' ';
    text += std::to_string(head.result_int());
    text += ' ';
    text += reason;
    text += "\r\n";
    // Fields are copied as stored, with the names' original spelling and any repeated fields kept.
    for (const auto& field : head) {
        text.append(field.name_string().data(), field.name_string().size());
        text += ": ";
        text.append(field.value().data(), field.value().size());
        text += "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

}  // namespace cv_api

#pragma once

#include "cv_common/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// Text from the daemon, made harmless for a terminal: no control character or
// escape sequence it holds can move the cursor, clear the screen, set the
// title or write the clipboard.
namespace cv_client {

enum class Lines {
    single,    // names, fields and messages: every control character is replaced
    multiple,  // an answer: line feeds and tabs stay, carriage returns go
};

// Each control character, each whole escape sequence and each byte that is
// not UTF-8 becomes one U+FFFD. Fed in pieces, as an answer streams in: a
// sequence or a character split between pieces is judged as a whole.
class TerminalText {
public:
    explicit TerminalText(Lines lines) : lines_(lines) {}

    std::string feed(std::string_view piece);
    // What is still held back from the last piece (a character cut short).
    std::string finish();

private:
    enum class State { text, escape, escape_intermediate, control_sequence, control_string, control_string_escape };

    void code_point(char32_t c, std::string_view bytes, std::string& out);
    void begin_sequence(State state, std::string& out);

    Lines lines_;
    State state_ = State::text;
    std::size_t sequence_bytes_ = 0;
    cv_common::Utf8Decoder decoder_;
};

std::string terminal_safe(std::string_view text, Lines lines = Lines::single);

}  // namespace cv_client

#include "cv_client/terminal_text.hpp"

namespace cv_client {

namespace {

using cv_common::replacement_character;
// A sequence that runs on longer than this was never one: what follows shows as text.
constexpr std::size_t longest_sequence = 4096;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string TerminalText::feed(std::string_view piece)
{
    std::string out;
    decoder_.feed(piece, [&](char32_t c, std::string_view bytes) { code_point(c, bytes, out); });
    return out;
}

// The character cut short shows as one mark, whatever sequence it was in.
std::string TerminalText::finish()
{
    std::string out;
    decoder_.finish([&out](char32_t, std::string_view bytes) { out += bytes; });
    state_ = State::text;
    return out;
}

void TerminalText::begin_sequence(State state, std::string& out)
{
    state_ = state;
    sequence_bytes_ = 0;
    out += replacement_character;
}

void TerminalText::code_point(char32_t c, std::string_view bytes, std::string& out)
{
    if (state_ != State::text && (sequence_bytes_ += bytes.size()) > longest_sequence) state_ = State::text;
    // A character that cannot continue the sequence ends it and is read as text.
    const auto end_and_reread = [&] {
        state_ = State::text;
        code_point(c, bytes, out);
    };
    switch (state_) {
        case State::text:
            if (c == 0x1B) {
                begin_sequence(State::escape, out);
            } else if (c == 0x9B) {
                begin_sequence(State::control_sequence, out);
            } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
                begin_sequence(State::control_string, out);
            } else if (!is_control(c)) {
                out += bytes;
            } else if (lines_ == Lines::multiple && (c == '\n' || c == '\t')) {
                out += static_cast<char>(c);
            } else if (lines_ != Lines::multiple || c != '\r') {
                out += replacement_character;
            }
            return;
        case State::escape:
            if (c == '[') {
                state_ = State::control_sequence;
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                state_ = State::control_string;
            } else if (c >= 0x20 && c <= 0x2F) {
                state_ = State::escape_intermediate;
            } else if (c >= 0x30 && c <= 0x7E) {
                state_ = State::text;
            } else {
                end_and_reread();
            }
            return;
        case State::escape_intermediate:
            if (c >= 0x30 && c <= 0x7E) {
                state_ = State::text;
            } else if (c < 0x20 || c > 0x2F) {
                end_and_reread();
            }
            return;
        case State::control_sequence:
            if (c >= 0x40 && c <= 0x7E) {
                state_ = State::text;
            } else if (c < 0x20 || c > 0x3F) {
                end_and_reread();
            }
            return;
        case State::control_string:
            // Ended by BEL or the string terminator, ESC \ or its C1 form.
            if (c == 0x07 || c == 0x9C) {
                state_ = State::text;
            } else if (c == 0x1B) {
                state_ = State::control_string_escape;
            }
            return;
        case State::control_string_escape:
            if (c == '\\') {
                state_ = State::text;
            } else {
                // ESC cancels the string and begins a sequence of its own.
                state_ = State::escape;
                code_point(c, bytes, out);
            }
            return;
    }
}

std::string terminal_safe(std::string_view text, Lines lines)
{
    TerminalText safe(lines);
    std::string out = safe.feed(text);
    return out + safe.finish();
}

}  // namespace cv_client
